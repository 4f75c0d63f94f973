#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace vexilo {

// The process-wide configuration, held in memory and saved as TOML.
// Keys are dot-separated paths ("api.uid"), matched without regard to case and written in
// lower case. Every read, write and save holds one lock.
class ConfigStore {
 public:
  ConfigStore();
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads and parses the file; on failure the store keeps its previous content.
  Error Load(const std::string& path);
  // Replaces the content with the parsed text (the file path stays as it was).
  Error LoadString(const std::string& toml);

  // The value at the key as text; numbers and booleans read as their text; absent is "".
  std::string GetString(const std::string& key) const;
  // Every key of the table at the key, with its value as text; absent or not a table is {}.
  std::map<std::string, std::string> GetTable(const std::string& key) const;

  // The most parts a key may have; deeper keys are refused.
  static constexpr size_t kMaxKeyDepth = 8;

  // Sets every entry and saves once, under one hold of the lock: the whole configuration goes
  // to a temporary file beside the file, which is renamed over it.
  Error SetAndSave(const std::map<std::string, std::string>& values);

  std::string path() const;

 private:
  struct State;
  Error SaveLocked();
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// The process-wide store, filled at start-up.
ConfigStore& Config();

// Data files, relative to the working folder.
inline constexpr const char* kConfigPath = "data/config.toml";
inline constexpr const char* kConfigTemplatePath = "data/config.simple.toml";
inline constexpr const char* kDatabasePath = "data/db/vexilo.db3";
inline constexpr const char* kDatabaseTemplatePath = "data/db/vexilo_simple.db3";

// Start-up of storage; each failure prints its message and ends the process with status 1.
// Makes sure the live database exists: the template's copy where it is missing or empty.
void init_db();
// Makes sure the live configuration exists, and loads it.
void init_conf();
// Both, then opens the database, checks its tables and brings an older one up to date.
void InitStorage();

// Copies the template to the live path when the live file is missing. The copy is readable
// by its owner only (both files hold the image host token). It is filled under a temporary
// name and linked into place, so an interrupted first start leaves no half file behind, and a
// second copy of the program starting at the same moment never replaces a database the first
// one has opened.
Error CopyWhenMissing(const std::string& live, const std::string& template_path);

}  // namespace vexilo
