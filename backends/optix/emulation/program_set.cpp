/*
 * Keeps a process-wide map from set name to program set, guarded by one mutex, and builds the text
 * by which a module file names a set.
 */
#include "backends/optix/emulation/program_set.h"
#include "backends/optix/emulation/held_across_forks.h"

#include <map>
#include <memory>
#include <mutex>

namespace orvik::emulation {
namespace {

struct Sets {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ProgramSet>> by_name;
};

std::mutex& sets_mutex();

Sets& sets() {
    // Never destroyed: a daemon thread's run may still use it while the
    // process exits.
    static Sets& s = *new Sets;
    hold_across_forks<std::mutex, &sets_mutex>();
    return s;
}

std::mutex& sets_mutex() { return sets().mutex; }

}  // namespace

void register_program_set(ProgramSet set) {
    std::lock_guard lock(sets().mutex);
    // Copied first because the right side of the assignment runs before the key lookup and moves
    // from set.
    std::string name = set.name;
    // Replacing a name destroys its old set and ends pointers to it, while other sets keep their
    // heap addresses.
    sets().by_name[name] = std::make_unique<ProgramSet>(std::move(set));
}

const ProgramSet* find_program_set(const std::string& name) {
    std::lock_guard lock(sets().mutex);
    auto it = sets().by_name.find(name);
    return it == sets().by_name.end() ? nullptr : it->second.get();
}

std::string program_module_text(const std::string& set_name, const std::string& identity) {
    return "ORVIK emulated OptiX module\nprogram_set " + set_name + "\nsha256 " + identity + "\n";
}

}  // namespace orvik::emulation
