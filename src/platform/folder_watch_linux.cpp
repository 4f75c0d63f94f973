#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "base/files.h"

namespace vexilo::platform {
namespace {

// Whole files only: a file is reported when it is created, closed after writing, or moved or
// renamed into the folder. Links, subfolders' own contents and attribute changes are not.
// IN_EXCL_UNLINK: a file removed while still open tells nothing more.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr uint32_t kWatchMask = kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Events are read through this buffer, one read per Wait(): at least 16 events with names of
// the longest length fit, and thousands of common ones.
constexpr size_t kReadBufferBytes = 64 * 1024;

}  // namespace

struct FolderWatcher::Impl {
  UniqueFd inotify;
  UniqueFd wake;  // an eventfd: written by Wake(), read by Wait()
  std::mutex mutex;  // guards the maps and next_id
  std::map<int, std::vector<int64_t>> watches_of_descriptor;
  std::map<int64_t, int> descriptor_of_watch;
  int64_t next_id = 1;
  std::vector<char> buffer = std::vector<char>(kReadBufferBytes);

  // Forgets the descriptor and its watches, returning them; the system ends it itself when it
  // reports IN_IGNORED, else it is ended here (a folder moved away stays watched otherwise).
  std::vector<int64_t> EndDescriptor(int descriptor, bool ended_by_system) {
    std::vector<int64_t> ended;
    auto it = watches_of_descriptor.find(descriptor);
    if (it == watches_of_descriptor.end()) return ended;
    ended = std::move(it->second);
    watches_of_descriptor.erase(it);
    for (int64_t watch : ended) descriptor_of_watch.erase(watch);
    if (!ended_by_system) inotify_rm_watch(inotify.get(), descriptor);
    return ended;
  }

  void Translate(const inotify_event& event, std::string_view name, std::vector<FolderEvent>& out) {
    if (event.mask & IN_Q_OVERFLOW) {
      out.push_back({FolderEvent::Kind::kOverflow, 0, {}});
      return;
    }
    std::lock_guard lock(mutex);
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      bool ended_by_system = (event.mask & (IN_IGNORED | IN_UNMOUNT)) != 0;
      for (int64_t watch : EndDescriptor(event.wd, ended_by_system)) {
        out.push_back({FolderEvent::Kind::kGone, watch, {}});
      }
      return;
    }
    if ((event.mask & IN_ISDIR) || !(event.mask & kEntryEvents) || name.empty()) return;
    auto it = watches_of_descriptor.find(event.wd);
    if (it == watches_of_descriptor.end()) return;
    for (int64_t watch : it->second) out.push_back({FolderEvent::Kind::kEntry, watch, std::string(name)});
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() = default;

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::Create() {
  auto impl = std::make_unique<Impl>();
  impl->inotify = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify) return {nullptr, Error("inotify_init1: " + ErrnoText(errno))};
  impl->wake = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return {nullptr, Error("eventfd: " + ErrnoText(errno))};
  return {std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl))), {}};
}

Result<int64_t> FolderWatcher::Add(const std::string& folder) {
  std::lock_guard lock(impl_->mutex);
  int descriptor = inotify_add_watch(impl_->inotify.get(), folder.c_str(), kWatchMask);
  if (descriptor < 0) return {0, Error(SystemErrorText("inotify_add_watch", folder, errno))};
  // A folder watched already gets the same descriptor back: it carries both watches.
  const int64_t watch = impl_->next_id++;
  impl_->watches_of_descriptor[descriptor].push_back(watch);
  impl_->descriptor_of_watch[watch] = descriptor;
  return {watch, {}};
}

void FolderWatcher::Remove(int64_t watch) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->descriptor_of_watch.find(watch);
  if (found == impl_->descriptor_of_watch.end()) return;
  const int descriptor = found->second;
  impl_->descriptor_of_watch.erase(found);
  std::vector<int64_t>& watches = impl_->watches_of_descriptor[descriptor];
  watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
  if (watches.empty()) {
    impl_->watches_of_descriptor.erase(descriptor);
    inotify_rm_watch(impl_->inotify.get(), descriptor);
  }
}

std::vector<FolderEvent> FolderWatcher::Wait(std::chrono::milliseconds timeout) {
  std::vector<FolderEvent> events;
  pollfd fds[2] = {{impl_->inotify.get(), POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
  const int wait_ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
  if (poll(fds, 2, wait_ms) <= 0) return events;
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    (void)!read(impl_->wake.get(), &count, sizeof count);
  }
  if (!(fds[0].revents & POLLIN)) return events;
  const ssize_t length = read(impl_->inotify.get(), impl_->buffer.data(), impl_->buffer.size());
  if (length <= 0) return events;
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
    inotify_event event;
    std::memcpy(&event, impl_->buffer.data() + at, sizeof event);
    const ssize_t next = at + static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    if (next > length) break;
    // The name follows the fixed part, padded with NULs.
    const char* name = impl_->buffer.data() + at + sizeof(inotify_event);
    impl_->Translate(event, std::string_view(name, strnlen(name, event.len)), events);
    at = next;
  }
  return events;
}

void FolderWatcher::Wake() {
  const uint64_t one = 1;
  (void)!write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace vexilo::platform
