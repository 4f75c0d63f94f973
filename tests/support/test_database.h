#pragma once

#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace vexilo::test {

// A fresh copy of the template database in a sandbox, installed as the process-wide handle.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();

  const Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path path() const { return sandbox_ / "vexilo.db3"; }
  // Runs one SQL statement on a separate connection and returns the first column of the
  // first row as text (for checks that should not go through the code under test).
  std::string Query(const std::string& sql) const;

 private:
  Sandbox sandbox_;
};

std::filesystem::path TemplateDatabase();

}  // namespace vexilo::test
