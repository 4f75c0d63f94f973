#include "pipeline/folder_job.h"

#include <sys/stat.h>

#include <memory>
#include <span>

#include "base/log_labels.h"
#include "base/error_log.h"
#include "base/limits.h"
#include "base/sha256.h"
#include "base/temp_folder.h"
#include "image/compress.h"
#include "model/image_hashes.h"
#include "model/image_rows.h"
#include "pipeline/compress_mode.h"
#include "pipeline/held_photo.h"
#include "pipeline/scanned_file.h"
#include "pipeline/client.h"
#include "pipeline/upload_job.h"
#include "pipeline/upload_settings.h"

namespace vexilo {
namespace {

// The held photo, sent under its own name.
PreparedFile Sending(const std::shared_ptr<const HeldPhoto>& photo, const std::string& path) {
  PreparedFile file(photo->Path(), /*ours=*/false, Error());
  file.StandIn(path);
  file.Hold(photo);
  return file;
}

// A file of ours in the temporary folder, sent under the photo's name.
PreparedFile StandingIn(const std::string& copy, const std::string& photo) {
  PreparedFile file(copy, /*ours=*/true, Error());
  file.StandIn(photo);
  return file;
}

// The compressor reopens the photo by its name: it must find the file held, not one put there
// since (a link to a private photo, say).
OpenCheck SameFileAs(const HeldPhoto& photo) {
  return [&photo](const struct stat& opened) {
    if (opened.st_dev == photo.info.st_dev && opened.st_ino == photo.info.st_ino) return Error();
    return Error("another file was put under the photo's name while it was prepared");
  };
}

// A recompressed copy in the temporary folder sent under the photo's name, or the photo as it
// is when no copy is made (another kind of file, a failed encode, turned down). A copy is made
// once for its row: a later attempt sends the one kept from the first.
PreparedFile CompressedCopy(Client& client, const std::string& path, int64_t id,
                            const std::shared_ptr<const HeldPhoto>& photo, const std::string& temp,
                            const ReadCheck& read) {
  std::string kept = client.folder_job().kept.Take(id);
  if (!kept.empty()) return StandingIn(kept, path);
  Result<std::string> copy = CompressImageCopy(path, temp, KeepLocation(client.config()), read, SameFileAs(*photo));
  if (copy.error) return PreparedFile(path, /*ours=*/false, copy.error);
  if (copy.value.empty()) return Sending(photo, path);
  return StandingIn(copy.value, path);
}

// The photo made ready as the user chose: recompressed in place (the default), a recompressed
// copy, or the photo as it is. In place, a later attempt takes the file as it now is. A photo
// that cannot be rewritten in place is sent as a copy and left as it is, and the log says why
// once for its task. The compressor logs its own failures. `read`, when given, is told the
// photo's bytes as the compressor reads them; when it says no, nothing is compressed.
PreparedFile Compressed(Client& client, const std::string& path, int64_t id, const ScannedFile& scanned,
                        const std::shared_ptr<const HeldPhoto>& photo, const std::string& temp,
                        const ReadCheck& read) {
  // A photo nobody may write (0444) was made read-only on purpose: it goes as it is, also when
  // the client runs as root, who could write it anyway, and is never "Permission denied".
  if ((photo->info.st_mode & 0222) == 0) return Sending(photo, path);
  switch (CurrentCompressMode(client.config())) {
    case CompressMode::kOff:
      return Sending(photo, path);
    case CompressMode::kCopy:
      return CompressedCopy(client, path, id, photo, temp, read);
    case CompressMode::kReplace:
      break;
  }
  if (scanned.prepared) return Sending(photo, path);
  if (NotRewritable why = WhyNotRewritable(*photo, path); why.cause != 0) {
    Result<int64_t> task = TaskIdOfRow(client.database(), id);
    client.untouched_originals().Note(task.value, why.cause, path, why.reason);
    return CompressedCopy(client, path, id, photo, temp, read);
  }
  // The rewrite is a new file: it becomes the one the row expects, recorded before it takes the
  // photo's place, so that a stop between the two never leaves the row expecting the old one.
  bool rewritten = false;
  bool stopped = false;
  std::string output_hash;
  CompressHooks hooks;
  hooks.opened = SameFileAs(*photo);
  if (read) {
    hooks.read = [&read, &stopped](std::span<const unsigned char> bytes) {
      stopped = !read(bytes);
      return !stopped;
    };
  }
  hooks.before_replace = [&client, id, &rewritten, &output_hash](const struct stat& replacement,
                                                                 std::span<const unsigned char> bytes) {
    rewritten = true;
    output_hash = Sha256Hex(bytes.data(), bytes.size());
    return RecordScannedFile(client.database(), id, IdentityOf(replacement), /*prepared=*/true);
  };
  // The user changed the photo while it was compressed: their edit stays, nothing is sent, and
  // the row waits to take the new content at its next attempt.
  bool changed = false;
  hooks.changed = [&client, id, &changed](const struct stat& now) {
    changed = true;
    RecordScannedFile(client.database(), id, IdentityOf(now), /*prepared=*/false);
    RecordHash(client.database(), RowKind::kImage, id, "", /*output=*/false);  // the hash was of the old content
  };
  Error error = CompressImage(path, hooks);
  if (error) {
    PreparedFile failed(path, /*ours=*/false, error);
    if (changed) failed.MarkTransient({});
    return failed;
  }
  if (stopped) return Sending(photo, path);
  // What is now under the name is held anew, with the same care as the first time.
  Result<HeldPhoto> now = HoldPhoto(path);
  if (now.error) {
    WriteLog(UploadLogLine(kLogOpenFailed, path, now.error.message()));
    return PreparedFile(path, /*ours=*/false, now.error);
  }
  if (!rewritten || now.value.info.st_ino == photo->info.st_ino) {
    // Left as it was (not smaller, another kind, a failed encode): taken as it is from now on.
    RecordScannedFile(client.database(), id, IdentityOf(now.value.info), /*prepared=*/true);
  } else if (!output_hash.empty()) {
    // Its bytes are known as this row's upload too.
    RecordHash(client.database(), RowKind::kImage, id, output_hash, /*output=*/true);
  }
  return Sending(std::make_shared<const HeldPhoto>(std::move(now.value)), path);
}

PreparedFile PreparePhoto(Client& client, const std::string& path, const HostSettings& host, int64_t id) {
  // The row is for the file the scan found; another one under its name (a swapped card, a
  // replaced folder) is neither compressed nor sent.
  Result<ScannedFile> scanned = ReadScannedFile(client.database(), id);
  if (scanned.error) {
    WriteLog(UploadLogLine(kLogOpenFailed, path, scanned.error.message()));
    return PreparedFile(path, /*ours=*/false, scanned.error);
  }
  if (Error changed = CheckUnchangedSinceScan(path, scanned.value.identity)) {
    WriteLog(UploadLogLine(kLogOpenFailed, path, changed.message()));
    return PreparedFile(path, /*ours=*/false, changed);
  }
  // From here the photo is held open: every read takes the file checked, never one put under
  // its name meanwhile.
  Result<HeldPhoto> held = HoldPhoto(path);
  Error refused = held.error ? held.error : CheckUnchangedSinceScan(held.value.info, scanned.value.identity);
  if (refused) {
    WriteLog(UploadLogLine(kLogOpenFailed, path, refused.message()));
    return PreparedFile(path, /*ours=*/false, refused);
  }
  const auto photo = std::make_shared<const HeldPhoto>(std::move(held.value));
  // An image whose bytes went up before takes that upload's links; nothing is compressed or
  // sent. A later attempt has the hash its first one recorded. The first takes it from the
  // bytes as the compressor reads them, and a photo the compressor does not read (off mode,
  // read-only, another kind) is read for its hash alone.
  PreparedFile found = Sending(photo, path);
  Result<std::string> stored = StoredHash(client.database(), RowKind::kImage, id);
  bool hashed = stored.error || !stored.value.empty();
  if (!stored.error && !stored.value.empty()) FindTwin(client, RowKind::kImage, id, stored.value, host, found);
  if (found.twin()) return found;
  Result<std::string> temp = TempFolder();
  if (temp.error) {
    WriteLog(UploadLogLine(kLogOpenFailed, path, "temporary folder: " + temp.error.message()));
    return PreparedFile(path, /*ours=*/false, temp.error);
  }
  ReadCheck hash_as_read;
  if (!hashed) {
    hash_as_read = [&client, id, &host, &hashed, &found](std::span<const unsigned char> photo) {
      hashed = true;
      NoteHashAndFindTwin(client, RowKind::kImage, id, Sha256Hex(photo.data(), photo.size()), host, found);
      return !found.twin();
    };
  }
  PreparedFile ready = Compressed(client, path, id, scanned.value, photo, temp.value, hash_as_read);
  if (found.twin()) return found;
  if (ready.error()) return ready;
  if (!hashed) {
    HashAndFindTwin(client, RowKind::kImage, id, host, found, kMaxImageFileBytes);
    if (found.twin()) return found;
  }
  return ready;
}

JobState& FolderJobOf(Client& client) { return client.folder_job(); }

constexpr UploadJobKind kFolderJob{FolderJobOf, &kImageRows, VexiloUpload, PreparePhoto, kMaxImageFileBytes};

}  // namespace

void UploadVexilo(Client& client) { RunUploadJob(client, kFolderJob); }

void UploadImageRowsNow(Client& client, const std::vector<int64_t>& ids, int parallel) {
  const HostSettings host = HostSettingsFromConfig(client.config());
  JobState& job = client.folder_job();
  ClaimedRows::Snapshot snapshot(job.claimed);
  std::vector<WorkerStart> workers;
  for (int64_t id : ids) {
    Result<std::string> path = ImagePathOf(client.database(), id);
    if (path.error) continue;
    workers.push_back(
        {id, [&client, path = std::move(path.value), host, id] { VexiloUpload(client, path, host, id); }});
  }
  RunWorkersAtOnce(job, snapshot, std::move(workers), parallel);
}

void VexiloUpload(Client& client, const std::string& path, const HostSettings& host, int64_t id) {
  UploadRow(client, kFolderJob, path, host, id);
}

}  // namespace vexilo
