#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/text.h"
#include "model/config.h"

namespace vexilo {
namespace {

std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  std::string lowered = AsciiLower(key);
  size_t start = 0;
  while (true) {
    size_t dot = lowered.find('.', start);
    parts.push_back(lowered.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A save writes "<file>.tmp-XXXXXX" beside the file and renames it over the file.
constexpr const char* kTempInfix = ".tmp-";

// Tables nested deeper than this are no configuration of ours; refusing them keeps the
// recursion below bounded.
constexpr int kMaxLoadDepth = 64;

// Keys are case-insensitive: the whole document is kept with lower-case keys.
toml::table LowerKeys(const toml::table& source, int depth = 0) {
  if (depth > kMaxLoadDepth) throw std::length_error("tables nested deeper than " + std::to_string(kMaxLoadDepth));
  toml::table result;
  for (auto&& [key, node] : source) {
    std::string name = AsciiLower(key.str());
    if (auto* table = node.as_table()) {
      result.insert_or_assign(name, LowerKeys(*table, depth + 1));
    } else if (auto* array = node.as_array()) {
      toml::array copy;
      for (auto&& item : *array) {
        if (auto* inner = item.as_table()) copy.push_back(LowerKeys(*inner, depth + 1));
        else copy.push_back(item);
      }
      result.insert_or_assign(name, std::move(copy));
    } else {
      result.insert_or_assign(name, node);
    }
  }
  return result;
}

std::string NodeText(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  if (auto* i = node.as_integer()) return std::to_string(i->get());
  if (auto* b = node.as_boolean()) return b->get() ? "true" : "false";
  std::ostringstream out;
  if (auto* f = node.as_floating_point()) {
    out << *f;
  } else if (auto* d = node.as_date()) {
    out << *d;
  } else if (auto* t = node.as_time()) {
    out << *t;
  } else if (auto* dt = node.as_date_time()) {
    out << *dt;
  } else if (auto* a = node.as_array()) {
    out << *a;
  } else if (auto* table = node.as_table()) {
    out << *table;
  }
  return out.str();
}

Error ErrnoError(const std::string& what, int error) { return Error(what + ": " + ErrnoText(error)); }

}  // namespace

struct ConfigStore::State {
  std::string path;
  toml::table root;

  const toml::node* Find(const std::string& key) const {
    const toml::node* node = &root;
    for (const auto& part : SplitKey(key)) {
      auto* table = node->as_table();
      if (table == nullptr) return nullptr;
      node = table->get(part);
      if (node == nullptr) return nullptr;
    }
    return node;
  }
};

ConfigStore::ConfigStore() : state_(std::make_unique<State>()) {}
ConfigStore::~ConfigStore() = default;

namespace {

// toml++ reports parse failures as exceptions in this build; they stop here.
Result<toml::table> Parse(const std::string& text, const std::string& source) {
  try {
    return {LowerKeys(toml::parse(text, source)), {}};
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << e;
    return {{}, Error(message.str())};
  } catch (const std::length_error& e) {
    return {{}, Error(source + ": " + e.what())};
  }
}

}  // namespace

Error ConfigStore::Load(const std::string& path) {
  // A save that a killed run left half done stays beside the file until the next load or save.
  std::filesystem::path target(path);
  ReplacementFile::RemoveLeftovers(target.has_parent_path() ? target.parent_path().string() : std::string("."),
                                   target.filename().string() + kTempInfix);
  // A folder in its place would read as an empty file, and start with no settings at all.
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    return Error("open " + path + ": not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  auto parsed = Parse(text.str(), path);
  if (parsed.error) return parsed.error;
  std::lock_guard lock(mutex_);
  state_->path = path;
  state_->root = std::move(parsed.value);
  return {};
}

Error ConfigStore::LoadString(const std::string& text) {
  auto parsed = Parse(text, "string");
  if (parsed.error) return parsed.error;
  std::lock_guard lock(mutex_);
  state_->root = std::move(parsed.value);
  return {};
}

std::string ConfigStore::GetString(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const toml::node* node = state_->Find(key);
  return node == nullptr ? std::string() : NodeText(*node);
}

std::map<std::string, std::string> ConfigStore::GetTable(const std::string& key) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> result;
  const toml::node* node = state_->Find(key);
  if (node == nullptr || !node->is_table()) return result;
  for (auto&& [name, value] : *node->as_table()) result.emplace(std::string(name.str()), NodeText(value));
  return result;
}

namespace {

void SetIn(toml::table& root, const std::string& key, const std::string& value) {
  std::vector<std::string> parts = SplitKey(key);
  toml::table* table = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* child = table->get(parts[i]);
    if (child == nullptr || !child->is_table()) {
      table->insert_or_assign(parts[i], toml::table{});
      child = table->get(parts[i]);
    }
    table = child->as_table();
  }
  table->insert_or_assign(parts.back(), value);
}

}  // namespace

Error ConfigStore::SetAndSave(const std::map<std::string, std::string>& values) {
  // A key nested without bound would be saved as tables nested as deep, which the next start
  // could not load; such a request changes nothing.
  for (const auto& [key, value] : values) {
    if (SplitKey(key).size() > kMaxKeyDepth) {
      return Error("key nests deeper than " + std::to_string(kMaxKeyDepth) + " tables: " + key.substr(0, 64));
    }
  }
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : values) SetIn(state_->root, key, value);
  return SaveLocked();
}

std::string ConfigStore::path() const {
  std::lock_guard lock(mutex_);
  return state_->path;
}

Error ConfigStore::SaveLocked() {
  const std::string& path = state_->path;
  if (path.empty()) return Error("configuration file path is not set");
  std::filesystem::path target(path);
  std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  // A file or folder marked read-only keeps its content, also for a user (root) whom the
  // permission bits would not stop.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0) return ErrnoError("open " + path, EACCES);
  if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0) return ErrnoError("open " + path, EACCES);

  std::ostringstream text;
  text << state_->root << "\n";
  std::string content = text.str();

  // Write beside the file and rename over it, so a crash mid-save never leaves it truncated.
  // The file holds the image host token: owner read/write only, as the new file is created.
  const std::string temp_prefix = target.filename().string() + kTempInfix;
  ReplacementFile::RemoveLeftovers(folder.string(), temp_prefix);
  ReplacementFile temp(folder.string(), temp_prefix);
  if (temp.error() != 0) return ErrnoError("open " + path, temp.error());
  if (int err = WriteAll(temp.fd(), content.data(), content.size())) return ErrnoError("write " + path, err);
  int sync_error = temp.Sync();
  int close_error = temp.Close();
  if (sync_error != 0 || close_error != 0) return ErrnoError("write " + path, sync_error != 0 ? sync_error : close_error);
  if (int err = temp.RenameOver(path)) return ErrnoError("rename " + path, err);
  return {};
}

}  // namespace vexilo
