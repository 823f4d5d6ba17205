// The cgroups that hold this process, as /proc/self/cgroup names them: the
// smallest of a value read at each place on the way up to the root, in the
// unified hierarchy (v2, mounted alone or beside v1) and in a v1
// controller's.  The memory and the pids limits are read this way.
//
//   std::optional<std::size_t> limit = cgroupMemoryLimit(ownCgroupFile(), "/sys/fs/cgroup");
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardok {

// The text of /proc/self/cgroup, empty when it cannot be read.
std::string ownCgroupFile();

// The smallest memory limit of the cgroup hierarchy that `cgroupFile`
// (the text of /proc/self/cgroup) names, read under `root` (/sys/fs/cgroup);
// none when there is no limit or it cannot be read, and for a path that
// names no directory there (one that is not absolute).
std::optional<std::size_t> cgroupMemoryLimit(std::string_view cgroupFile, const std::string& root);

// That limit and the cgroup that sets it: its directory under `root`, and
// whether it is of the unified hierarchy.
struct CgroupMemoryBinding {
  std::string dir;
  bool unified = false;
  std::size_t limit = 0;
};
std::optional<CgroupMemoryBinding> cgroupMemoryBinding(std::string_view cgroupFile,
                                                       const std::string& root);

// The path of a line of /proc/self/cgroup, "" for the root and without a
// trailing '/'; none for one that is not absolute or climbs with "..", as
// a cgroup outside the reader's namespace shows: it names no directory
// that could be read.
std::optional<std::string> usableCgroupPath(std::string path);

// The first line of a file, empty when it cannot be read.
std::string firstLine(const std::string& path);
// Keeps in `smallest` the smaller of it and `value`; none is no limit.
void keepSmallest(std::optional<std::size_t>& smallest, std::optional<std::size_t> value);
// The smallest of what `read` finds in the folder `root` + `dir` and in
// each folder above it up to `root` (`dir` is "" or begins with '/').
std::optional<std::size_t> smallestOnTheWayUp(
    const std::string& root, std::string dir,
    const std::function<std::optional<std::size_t>(const std::string&)>& read);

// Where one hierarchy of cgroups places this process: the folder the
// hierarchy is mounted at, the process's path in it, and whether it is the
// unified one (v2) or that of v1's controller.
struct CgroupPlace {
  std::string mount;
  std::string path;
  bool unified = false;
};

// The smallest of what `read` finds at each place that `cgroupFile` (the
// text of /proc/self/cgroup) gives under `root` (/sys/fs/cgroup): in the
// unified hierarchy, mounted alone or beside v1, and in v1's
// `v1Controller`.  A line whose path cannot be used is passed over.
std::optional<std::size_t> smallestOverCgroups(
    std::string_view cgroupFile, const std::string& root, std::string_view v1Controller,
    const std::function<std::optional<std::size_t>(const CgroupPlace&)>& read);

// The tasks left under the pids limits of the cgroup hierarchy that
// `cgroupFile` (the text of /proc/self/cgroup) names, read under `root`:
// pids.max less pids.current, the smallest on the way up to the root, in
// the unified hierarchy and in v1's pids controller; none without a limit.
std::optional<std::size_t> cgroupTasksLeft(std::string_view cgroupFile, const std::string& root);

}  // namespace vardok
