#include "model/config.h"

int main() {
  vexilo::InitStorage();
  return 0;
}
