// How many processors the program may use: those of its affinity mask (taskset, a batch
// system's cpuset), fewer when a cgroup CPU quota (a container's or a batch job's limit) allows
// less time than that.
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/cli.h"

namespace {

std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Processors allowed by `quota` microseconds of CPU time per `period`, rounded up; 0 for none.
int32_t processors_of_quota(double quota, double period) {
    if (!(quota > 0) || !(period > 0)) return 0;
    const double processors = std::ceil(quota / period);
    return processors >= INT32_MAX ? 0 : static_cast<int32_t>(processors);
}

// The smaller of two limits, where 0 stands for none.
int32_t tighter(int32_t a, int32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// The folder of `path` (a cgroup path such as "/a/b"), "" at the top.
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

// cgroup v2: "cpu.max" holds "QUOTA PERIOD" or "max PERIOD" in the process's cgroup and in each
// cgroup above it; the tightest of them holds.
int32_t unified_limit(const std::string& root, std::string path) {
    int32_t limit = 0;
    for (;;) {
        std::istringstream fields(first_line_of(root + path + "/cpu.max"));
        std::string quota;
        double period = 0;
        if (fields >> quota >> period && quota != "max")
            limit = tighter(limit, processors_of_quota(std::atof(quota.c_str()), period));
        if (path.empty()) return limit;
        path = parent_of(path);
    }
}

// cgroup v1: the cpu controller's cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us. Inside a
// container the recorded path may not exist in the mounted tree, whose top is then the
// process's own cgroup.
int32_t controller_limit(const std::string& folder, std::string path) {
    int32_t limit = 0;
    bool found = false;
    for (;;) {
        const std::string quota = first_line_of(folder + path + "/cpu.cfs_quota_us");
        const std::string period = first_line_of(folder + path + "/cpu.cfs_period_us");
        if (!quota.empty() && !period.empty()) {
            found = true;
            limit = tighter(
                limit, processors_of_quota(std::atof(quota.c_str()), std::atof(period.c_str())));
        }
        if (path.empty()) return found ? limit : 0;
        path = parent_of(path);
    }
}

}  // namespace

int32_t cgroup_cpu_limit(const std::string& root, const std::string& self_cgroup) {
    std::istringstream lines(self_cgroup);
    std::string line;
    int32_t limit = 0;
    while (std::getline(lines, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            limit = tighter(limit, unified_limit(root, path));
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool has_cpu = false;
        while (std::getline(names, name, ','))
            if (name == "cpu") has_cpu = true;
        if (has_cpu) limit = tighter(limit, controller_limit(root + "/" + controllers, path));
    }
    return limit;
}

int32_t available_processors() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int32_t processors = online < 1           ? 1
                         : online > INT32_MAX ? INT32_MAX
                                              : static_cast<int32_t>(online);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        processors = CPU_COUNT(&mask);
    std::ifstream self("/proc/self/cgroup");
    std::stringstream text;
    text << self.rdbuf();
    const int32_t quota = cgroup_cpu_limit("/sys/fs/cgroup", text.str());
    if (quota > 0 && quota < processors) processors = quota;
    return processors;
}
