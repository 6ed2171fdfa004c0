#pragma once
// Turns the patch list and the files on disk into the jobs of one update pass.

#include "config/settings.h"

#include "update/patch_list.h"

#include <cstdint>
#include <string>
#include <vector>

namespace k9 {

struct Job {
    std::string name;
    std::string local_rel;
    std::string remote_rel;
    std::string ctype;
    std::string hash;
    std::int64_t size = 0;  // whole bytes, fraction dropped; 0 when absent or empty
};

// Plans the jobs in list order; prints "[build_jobs] selected patch key: ...".
// Throws std::runtime_error on a job whose size is not a number (after that line).
std::vector<Job> build_jobs(const PatchList& list, const Context& context);

bool _is_protected(const std::string& rel, const Settings& settings);

}  // namespace k9
