// dir_storage.h - a real folder served to the library as a host storage:
// each folder is read when the scan lists it, one page of entries at a time,
// so no tree is built in memory. Names are taken as the bytes they are;
// symbolic links are followed and each real folder (by device and inode) is
// read once. What the library could never see or never take is left out
// here, counted by reason and told: hidden names and folders holding a
// .nomedia file (unless --hidden), entries that are neither regular files
// nor folders, broken links and link loops, names that are not UTF-8,
// entries that cannot be read, and folders reached again through another
// path.
#ifndef KUMCAT_SCAN_DIR_STORAGE_H
#define KUMCAT_SCAN_DIR_STORAGE_H

#include <dirent.h>
#include <kumcat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kscan {

// What the folder left out of the scan on its own, by reason.
struct DirLeftOut {
  long long hidden = 0;      // names beginning with "."
  long long nomedia = 0;     // folders holding a .nomedia file
  long long special = 0;     // FIFOs, sockets, devices
  long long dangling = 0;    // symbolic links to nothing
  long long looping = 0;     // symbolic links that loop, or lead back to a folder above
  long long not_utf8 = 0;    // names that are not UTF-8 (the library takes UTF-8 only)
  long long repeated = 0;    // folders already read through another path
  long long unreadable = 0;  // entries whose kind could not be read (folders that
                             // cannot be listed are the library's count)
};

// A message the scan produced, told after it (the progress line owns the
// terminal while the scan runs).
struct DirMessage {
  bool warning;  // false: a note shown with --verbose only
  std::string text;
};

class DirStorage {
 public:
  DirStorage() = default;
  ~DirStorage();
  DirStorage(const DirStorage&) = delete;
  DirStorage& operator=(const DirStorage&) = delete;

  // Opens the folder to scan and reads it once. `hidden` takes hidden names
  // and .nomedia folders in; `walk_root` is the --root path (a folder of the
  // tree whose failure to list ends the scan, as a missing root does). False
  // with a reason (the system's text, or "not a folder").
  bool open(const std::string& path, bool hidden, const std::string& walk_root, std::string* why);

  // The record to register with kumcat_set_storage(); valid while this
  // object lives.
  const kumcat_storage* record() const { return &rec_; }

  const DirLeftOut& left_out() const { return left_; }
  const std::vector<DirMessage>& messages() const { return messages_; }
  // Files of size 0 the library left out as empty, by path below the folder
  // (the bytes as they are).
  const std::vector<std::string>& empty_files() const { return empty_; }

 private:
  struct Name {
    std::string bytes;
    unsigned char type;  // d_type
  };
  // The folder being listed: the library lists one folder at a time.
  struct Folder {
    std::string rel;  // path below the root, "" for the root
    int fd = -1;
    std::vector<Name> names;  // sorted bytewise
    unsigned long long serial = 0;
    bool empty = false;  // left out as a whole: a repeated folder or a loop
  };

  static int32_t open_cb(void* ctx, const char* config_json);
  static int32_t list_cb(void* ctx, const char* path, kumcat_storage_page* page);
  static void close_cb(void* ctx);

  int32_t list(const char* path, kumcat_storage_page* page);
  int32_t start_folder(const std::string& rel);
  int open_folder(const std::string& rel) const;
  bool read_names(int fd, std::vector<Name>* names);
  // Fills the page from name index `at`; returns the index after the last
  // name looked at.
  size_t fill(kumcat_storage_page* page, size_t at);
  // Whether the entry goes into the page; fills *e when it does.
  bool take(const Name& n, kumcat_storage_entry* e);
  void settle_empty_probe();
  void release_folder();

  std::string shown(const std::string& rel, const std::string& name) const;
  void warn(const std::string& text) { messages_.push_back({true, text}); }
  void note(const std::string& text) { messages_.push_back({false, text}); }

  kumcat_storage rec_{};
  int root_fd_ = -1;
  std::string root_shown_;  // the folder as given, without trailing '/'
  std::string walk_root_;   // --root below the folder, cleaned
  bool hidden_ = false;
  Folder cur_;
  unsigned long long serials_ = 0;
  std::string next_cursor_;
  // Every folder read so far, by device and inode, with its path.
  std::map<std::pair<dev_t, ino_t>, std::string> read_;
  DirLeftOut left_;
  std::vector<DirMessage> messages_;
  // A file of size 0 ends its page, so that the library's count of empty
  // files, read at the next call, tells whether it took that file.
  std::string empty_probe_;
  int64_t empty_seen_ = 0;
  std::vector<std::string> empty_;
};

}  // namespace kscan

#endif
