#pragma once
// Who owns what in the temporary download directory, when more than one pass may use it (a
// second patcher the instance lock did not stop, a pass of another account): every name a
// pass makes there begins with its own id ("<id>-..."), and it holds the lock file
// "<id>.pass" for as long as it lives. A file is never opened by two passes; a partial
// download of a pass that has ended is taken over by renaming it, which one pass wins.

#include "platform/platform.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace k9 {

namespace fs = std::filesystem;

class PassFiles {
public:
    // Picks a fresh random id; touches nothing yet.
    explicit PassFiles(fs::path dir);
    ~PassFiles();
    PassFiles(const PassFiles&) = delete;
    PassFiles& operator=(const PassFiles&) = delete;

    // "<id>-": the start of every name this pass makes in the directory.
    const std::string& prefix() const { return prefix_; }
    // Creates the directory when missing (a link in its place is removed, with a log line,
    // never followed) and takes the pass's lock. Throws std::runtime_error (or
    // std::filesystem::filesystem_error) naming the folder and the cause.
    void open();
    // Lets go of the lock and removes its file. The pass's other files stay, as those of a
    // pass that has ended: the end of the update pass removes them. Never throws.
    void close() noexcept;

    // Takes over the partial download that an ended pass left under the same name as this
    // pass's `own_name` (its prefix apart): its `note_suffix` file and its body are renamed
    // to this pass's names. True when the note is now this pass's; false when there was none,
    // its pass still lives, or another pass was first.
    bool take_over(const std::string& own_name, const std::string& note_suffix);

private:
    fs::path dir_;
    std::string id_;
    std::string prefix_;
    platform::FileLock lock_;
    // Notes of ended passes found when the pass began, by the name they share with ours.
    std::map<std::string, std::vector<std::string>> ended_notes_;
};

// The pass id that begins an entry name of the directory ("<id>-..." or "<id>.pass"), or
// nothing for a name no pass made.
std::optional<std::string> pass_id_of(const std::string& entry_name);

// Whether passes still live, by their lock files in `dir`; each id is asked once. A lock that
// cannot be tried counts as alive: what is not known to be free is not touched.
class LivePasses {
public:
    explicit LivePasses(fs::path dir) : dir_(std::move(dir)) {}
    bool alive(const std::string& id);
    // Any pass other than `own_id` (may be empty) alive.
    bool any_alive(const std::string& own_id = {});

private:
    fs::path dir_;
    std::map<std::string, bool> known_;
};

// A small note of the directory (a partial download's URL and validator), read without
// following a link: "" when it cannot be read or is larger than `max_bytes`.
std::string read_note(const fs::path& file, std::size_t max_bytes = 64 * 1024);

// Writes `text` as a new file at `file`: whatever had the name goes first (a link itself,
// never what it leads to). False when it cannot be written (what was made goes again).
bool write_note(const fs::path& file, const std::string& text);

// Removes from `dir` everything of passes that have ended (and names no pass made), except
// the entries for which `keep` says yes; then the directory itself when it is left empty.
// Entries of live passes stay. Follows no link: a `dir` that is a link (a junction) is
// removed itself, with a log line, and a link in it likewise. Never throws.
void clear_ended_passes(const fs::path& dir, const std::function<bool(const fs::path&)>& keep = {});

}  // namespace k9
