// Linked into every fuzz target: UBSan findings stop the run like ASan's, except those listed
// in ubsan.supp, also when a target is run by hand to replay an input.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" VEXILO_UBSAN_SUPPRESSIONS;
}
