/*
 * Serves a real folder to the library through the callbacks in rec_: open_cb resets the state of a
 * walk, list_cb hands out a folder page by page, and close_cb ends the walk. A call without a
 * cursor goes through start_folder, which opens the folder and reads its sorted names into cur_;
 * later pages go on in those names by index. fill() walks them and take() decides on each,
 * counting and telling what it refuses. Folders are opened relative to root_fd_ or cur_.fd, so
 * open() must have succeeded before the record is used.
 */
#include "dir_storage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util.h"

namespace kscan {

namespace {

// A result of list() that is neither KUMCAT_STORAGE_OK nor
// KUMCAT_STORAGE_UNREADABLE: the storage failed and the scan stops.
constexpr int32_t kStorageFailed = 2;

// The path of a listing below the root: separators collapsed, no leading or
// trailing one. False for "." and ".." segments, which would leave the
// folder being scanned.
bool relative_path(const char* path, std::string* rel) {
  rel->clear();
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    const char* end = p;
    while (*end && *end != '/') end++;
    if (end == p) break;
    size_t n = static_cast<size_t>(end - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!rel->empty()) rel->push_back('/');
    rel->append(p, n);
    p = end;
  }
  return true;
}

// Opens the folder at rel below base, a piece of at most PATH_MAX - 1 bytes
// at a time, so that folders deeper than one path may name still open.
int open_below(int base, const std::string& rel) {
  // Opening "." gives a descriptor with a read position of its own. A dup of base would share the
  // position that open() already moved to the end when it read the root.
  if (rel.empty()) return openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = base;
  size_t at = 0;
  while (at < rel.size()) {
    size_t end = rel.size();
    if (end - at > PATH_MAX - 1) {
      // A slash found at at + PATH_MAX - 1 still leaves a piece of PATH_MAX - 1 bytes, the longest
      // that fits with its terminating zero.
      end = rel.rfind('/', at + PATH_MAX - 1);
      if (end == std::string::npos || end <= at) end = rel.find('/', at);  // one long segment: the system says
      if (end == std::string::npos) end = rel.size();
    }
    std::string piece = rel.substr(at, end - at);
    int next = openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    // Closes the steps in between but never base, which belongs to the caller. errno is saved
    // first, as close() may change it.
    if (fd != base) close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    fd = next;
    at = end + 1;
  }
  return fd;
}

long long mtime_ms(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The slash test keeps "a/b" from passing as an ancestor of "a/bc". A path is not its own
// ancestor, except that the root "" counts as above everything, itself included.
bool is_ancestor(const std::string& above, const std::string& rel) {
  return above.empty() || (rel.size() > above.size() && rel.compare(0, above.size(), above) == 0 &&
                           rel[above.size()] == '/');
}

}  // namespace

DirStorage::~DirStorage() {
  release_folder();
  if (root_fd_ >= 0) close(root_fd_);
}

bool DirStorage::open(const std::string& path, bool hidden, const std::string& walk_root, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = strerror(errno);
    close(fd);
    return false;
  }
  // The open above does without O_DIRECTORY so that a path that is no folder gets this reason of
  // its own.
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    close(fd);
    return false;
  }
  std::vector<Name> names;
  // read_names closes the descriptor it gets, hence the dup. The names are dropped; the read only
  // shows early that the folder can be listed.
  if (!read_names(dup(fd), &names)) {
    *why = strerror(errno);
    close(fd);
    return false;
  }
  // Members are set only after every check has passed, so a failed open leaves no descriptor and
  // no callbacks behind.
  root_fd_ = fd;
  root_shown_ = path;
  while (root_shown_.size() > 1 && root_shown_.back() == '/') root_shown_.pop_back();
  if (!relative_path(walk_root.c_str(), &walk_root_)) walk_root_ = walk_root;
  hidden_ = hidden;
  rec_.struct_size = KUMCAT_STORAGE_V1_SIZE;
  rec_.ctx = this;
  rec_.open = open_cb;
  rec_.list = list_cb;
  rec_.close = close_cb;
  return true;
}

int32_t DirStorage::open_cb(void* ctx, const char*) {
  auto* self = static_cast<DirStorage*>(ctx);
  self->release_folder();
  self->read_.clear();
  self->empty_probe_.clear();
  // The library's count may already stand above 0, so it is taken as the baseline for the first
  // probe.
  self->empty_seen_ = kumcat_left_out(KUMCAT_LEFT_OUT_EMPTY);
  return 0;
}

void DirStorage::close_cb(void* ctx) {
  auto* self = static_cast<DirStorage*>(ctx);
  // The last file of size 0 has no later list call to settle it, so it is settled here.
  self->settle_empty_probe();
  self->release_folder();
}

int32_t DirStorage::list_cb(void* ctx, const char* path, kumcat_storage_page* page) {
  try {
    return static_cast<DirStorage*>(ctx)->list(path, page);
  } catch (...) {
    // Out of memory: no exception crosses the library.
    return kStorageFailed;
  }
}

void DirStorage::release_folder() {
  if (cur_.fd >= 0) close(cur_.fd);
  cur_ = Folder();
}

// Tells from the library's count whether it left out the file that ended the previous page. With a
// baseline of 3 and a count of 4 now, the path is kept and 4 becomes the baseline. This holds
// because a page carries at most one file of size 0, as its last entry.
void DirStorage::settle_empty_probe() {
  if (empty_probe_.empty()) return;
  int64_t n = kumcat_left_out(KUMCAT_LEFT_OUT_EMPTY);
  if (n > empty_seen_) empty_.push_back(empty_probe_);
  empty_seen_ = n;
  empty_probe_.clear();
}

std::string DirStorage::shown(const std::string& rel, const std::string& name) const {
  std::string s = root_shown_;
  if (!rel.empty()) s += (s == "/" ? "" : "/") + rel;
  if (!name.empty()) s += (s == "/" ? "" : "/") + name;
  return printable(s);
}

// Takes over fd whatever the outcome: closedir() or the close below ends it. A negative fd, as
// from a failed dup, returns false with errno untouched.
bool DirStorage::read_names(int fd, std::vector<Name>* names) {
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back({e->d_name, e->d_type});
    // readdir() returns null both at the end and on failure, and only errno tells them apart, so
    // it must be 0 before each call.
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err) {
    errno = err;
    return false;
  }
  // Bytewise order: the same folder always lists the same way.
  std::sort(names->begin(), names->end(), [](const Name& a, const Name& b) { return a.bytes < b.bytes; });
  return true;
}

int DirStorage::open_folder(const std::string& rel) const {
  // Going down from the folder listed last is one short open.
  if (cur_.fd >= 0 && is_ancestor(cur_.rel, rel))
    return open_below(cur_.fd, rel.substr(cur_.rel.empty() ? 0 : cur_.rel.size() + 1));
  return open_below(root_fd_, rel);
}

// Makes rel the current folder. A failure at the walk root stops the scan; at another folder it
// costs only that folder.
int32_t DirStorage::start_folder(const std::string& rel) {
  const bool walk_root = rel == walk_root_;
  int fd = open_folder(rel);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    fd = -1;
    errno = err;
  }
  std::vector<Name> names;
  int dup_fd = fd >= 0 ? dup(fd) : -1;
  if (fd < 0 || !read_names(dup_fd, &names)) {
    int err = errno;
    if (fd >= 0) close(fd);
    release_folder();
    if (walk_root) return kStorageFailed;
    // The library skips the folder with its own warning and counts it.
    warn("cannot read folder " + shown(rel, "") + ": " + strerror(err));
    return KUMCAT_STORAGE_UNREADABLE;
  }
  // Not earlier, since open_folder may have gone through the old cur_.fd. This also ends the life
  // of the names handed out in the previous pages.
  release_folder();
  cur_.rel = rel;
  cur_.fd = fd;
  cur_.serial = ++serials_;
  auto id = std::make_pair(st.st_dev, st.st_ino);
  auto seen = read_.find(id);
  // The same path listed again from its start is no repeat, hence the comparison with rel.
  if (seen != read_.end() && seen->second != rel) {
    // Its files are scanned through the first path that reached it.
    cur_.empty = true;
    // If "a" was read first, reaching it again as "a/b/x" is a loop, while reaching it as "c" is a
    // repeat.
    if (is_ancestor(seen->second, rel)) {
      warn("symbolic link loop at " + shown(rel, ""));
      left_.looping++;
    } else {
      warn("folder already scanned through another path, left out: " + shown(rel, ""));
      left_.repeated++;
    }
    return KUMCAT_STORAGE_OK;
  }
  // Recorded only after a successful read, so a folder that failed through one path can still be
  // read through another.
  read_.emplace(id, rel);
  cur_.names = std::move(names);
  return KUMCAT_STORAGE_OK;
}

int32_t DirStorage::list(const char* path, kumcat_storage_page* page) {
  // Must come first: the library has dealt with the previous page by now, and the probe would be
  // overwritten by the next one.
  settle_empty_probe();
  std::string rel;
  if (!path || !relative_path(path, &rel)) return kStorageFailed;
  size_t at = 0;
  if (!page->cursor) {
    int32_t rc = start_folder(rel);
    if (rc != KUMCAT_STORAGE_OK) return rc;
  } else {
    // "<serial>:<index>" of the folder being listed.
    char* end = nullptr;
    errno = 0;
    unsigned long long serial = strtoull(page->cursor, &end, 10);
    // Serial and path must both match, so a cursor of a folder since replaced is refused instead
    // of indexing into other names.
    if (errno || *end != ':' || serial != cur_.serial || rel != cur_.rel) return kStorageFailed;
    at = strtoull(end + 1, &end, 10);
    if (*end || at > cur_.names.size()) return kStorageFailed;
  }
  if (cur_.empty) return KUMCAT_STORAGE_OK;
  at = fill(page, at);
  if (at < cur_.names.size()) {
    page->more = 1;
    // Kept in a member because the page only points at the text, which has to outlive this call.
    next_cursor_ = std::to_string(cur_.serial) + ":" + std::to_string(at);
    page->next_cursor = next_cursor_.c_str();
  }
  return KUMCAT_STORAGE_OK;
}

// Refused entries do not raise count, so their slot is used again. For names a, b, c with b of
// size 0, the page ends after b and returns 2, and the next page starts at c.
size_t DirStorage::fill(kumcat_storage_page* page, size_t at) {
  while (at < cur_.names.size() && page->count < page->cap) {
    if (page->cancel && *page->cancel) break;
    const Name& n = cur_.names[at++];
    kumcat_storage_entry* e = &page->entries[page->count];
    if (!take(n, e)) continue;
    page->count++;
    if (!e->is_folder && e->size == 0) {
      // Its own page ends here (see empty_probe_).
      empty_probe_ = cur_.rel.empty() ? n.bytes : cur_.rel + "/" + n.bytes;
      break;
    }
  }
  return at;
}

// The checks run in order and the first that fails counts, so a hidden name that is not UTF-8 is
// counted as hidden only.
bool DirStorage::take(const Name& n, kumcat_storage_entry* e) {
  const std::string& name = n.bytes;
  if (!hidden_ && name[0] == '.') {
    left_.hidden++;
    note("left out (hidden): " + shown(cur_.rel, name));
    return false;
  }
  if (!valid_utf8(name)) {
    left_.not_utf8++;
    warn("name is not valid UTF-8, left out: " + shown(cur_.rel, name));
    return false;
  }
  struct stat st;
  // Some file systems report no type, so DT_UNKNOWN has to be looked at like a link.
  bool maybe_link = n.type == DT_LNK || n.type == DT_UNKNOWN;
  if (maybe_link && fstatat(cur_.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    left_.unreadable++;
    warn("cannot read " + shown(cur_.rel, name) + ": " + strerror(errno));
    return false;
  }
  // Follows links, and gives entries known to be no link their first stat. An unknown entry that
  // proved to be no link already has its data in st.
  if ((!maybe_link || S_ISLNK(st.st_mode)) && fstatat(cur_.fd, name.c_str(), &st, 0) != 0) {
    int err = errno;
    // These errors speak of the target only when the entry may be a link; otherwise, as when a
    // file has just vanished, it counts as unreadable.
    if (!maybe_link || (err != ENOENT && err != ELOOP && err != ENOTDIR)) {
      left_.unreadable++;
      warn("cannot read " + shown(cur_.rel, name) + ": " + strerror(err));
    } else if (err == ELOOP) {
      left_.looping++;
      warn("symbolic link loop at " + shown(cur_.rel, name));
    } else {
      left_.dangling++;
      warn("broken symbolic link " + shown(cur_.rel, name));
    }
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    struct stat mark;
    // Only the presence of the name matters: without following links, even a broken link called
    // .nomedia counts.
    if (!hidden_ && fstatat(cur_.fd, (name + "/.nomedia").c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0) {
      left_.nomedia++;
      note("left out (holds .nomedia): " + shown(cur_.rel, name));
      return false;
    }
    // Points into cur_.names, so the name stays valid until release_folder() runs.
    e->name = name.c_str();
    e->is_folder = 1;
    e->fields = 0;
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    left_.special++;
    note("left out (not a regular file or folder): " + shown(cur_.rel, name));
    return false;
  }
  e->name = name.c_str();
  e->is_folder = 0;
  e->fields = KUMCAT_ENTRY_SIZE;
  e->size = static_cast<int64_t>(st.st_size);
  long long ms = mtime_ms(st);
  if (ms >= 0) {
    // The library refuses a negative time; a file from before 1970 has none.
    e->fields |= KUMCAT_ENTRY_MTIME;
    e->mtime_ms = ms;
  }
  return true;
}

}  // namespace kscan
