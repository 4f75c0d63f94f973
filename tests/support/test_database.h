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

// Runs one SQL statement on a connection of its own to an existing database file (a running
// program's too, waiting up to 5 s for its locks) and returns the first column of the first
// row as text; empty when there is none or the statement fails.
std::string QueryDatabase(const std::filesystem::path& db, const std::string& sql);

}  // namespace vexilo::test
