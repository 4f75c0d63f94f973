#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexilo::platform {

// What a watched folder reports. Only entries directly inside the folder are reported, never
// what happens in its subfolders.
struct FolderEvent {
  enum class Kind {
    kEntry,     // a file was created, written and closed, moved in, or renamed to `name`
    kGone,      // the folder was deleted, moved away or unmounted: its watch has ended
    kOverflow,  // the system dropped events: every watched folder may have missed entries
  };
  Kind kind = Kind::kEntry;
  int64_t watch = 0;  // the watch it concerns; 0 for kOverflow
  std::string name;   // kEntry only
};

// Watches folders for files that arrive in them, all through one descriptor that one thread
// reads with Wait(). Memory is a constant: the system queues the events (and drops them,
// reporting kOverflow, when its queue is full), and Wait() reads them through a fixed buffer.
//
// folder_watch_linux.cpp provides it with inotify. Another platform would provide this class
// in a file of its own: on Windows, ReadDirectoryChangesW on each folder's handle, completed
// through one I/O completion port (ERROR_NOTIFY_ENUM_DIR being the overflow); on macOS, one
// FSEvents stream with file events over all the folders (kFSEventStreamEventFlagMustScanSubDirs
// being the overflow).
class FolderWatcher {
 public:
  // Fails when the system grants no watching descriptor (too many in use).
  static Result<std::unique_ptr<FolderWatcher>> Create();
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching a folder and returns the watch's id (never 0), or why it cannot be
  // watched (missing, not a folder, the system's limit of watches). Watching one folder
  // twice gives two ids, each told of every event. Callable from any thread.
  Result<int64_t> Add(const std::string& folder);
  // Ends a watch; events still queued for it are dropped. Callable from any thread.
  void Remove(int64_t watch);

  // Waits up to `timeout` for events and returns them; empty when the time is up or Wake()
  // was called. One thread calls it.
  std::vector<FolderEvent> Wait(std::chrono::milliseconds timeout);
  // Makes the Wait() in progress, or the next one, return at once. Callable from any thread.
  void Wake();

 private:
  struct Impl;
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexilo::platform
