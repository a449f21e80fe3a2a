#include "core/runtime/parallel_for.h"

#include "tests/support/thread_count_runs.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvik::parallel_for;
using orvik::parallel_for_workers;
using orvik::run_team;

TEST(ParallelFor, VisitsEveryItemOnce) {
    struct Case {
        size_t count, chunk;
        unsigned threads;
    };
    // Counts that do and do not divide into chunks; more threads than chunks;
    // a zero chunk (treated as 1); 0 threads meaning all available.
    for (const Case& c :
         {Case{0, 4, 2}, Case{1, 4, 8}, Case{1000, 7, 3}, Case{1000, 1000, 4}, Case{999, 0, 0}, Case{5000, 16, 0}}) {
        std::vector<std::atomic<int>> visits(c.count);
        parallel_for(c.count, c.chunk, c.threads, [&](size_t begin, size_t end) {
            ASSERT_LT(begin, end);
            ASSERT_LE(end - begin, std::max<size_t>(c.chunk, 1));
            for (size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
        });
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
    }
    EXPECT_GE(orvik::available_hardware_threads(), 1u);
}

TEST(ParallelFor, RethrowsTheFirstErrorAfterAllThreadsStop) {
    std::atomic<int> running{0};
    EXPECT_THROW(parallel_for(10000, 10, 4,
                              [&](size_t begin, size_t) {
                                  running.fetch_add(1);
                                  if (begin == 500) throw std::invalid_argument("bad item");
                                  running.fetch_sub(1);
                              }),
                 std::invalid_argument);
    // Only the throwing chunk is left counted: every other body had returned.
    EXPECT_EQ(running.load(), 1);
}

TEST(ParallelFor, WorkersOwnTheirScratch) {
    // Every chunk adds its items into its worker's slot without atomics: a
    // worker number out of range or shared by two threads loses counts.
    constexpr unsigned kThreads = 4;
    constexpr size_t kCount = 100000;
    std::vector<size_t> sums(kThreads, 0);
    std::vector<std::thread::id> owners(kThreads);
    std::atomic<bool> shared{false};
    parallel_for_workers(kCount, 7, kThreads, nullptr, [&](unsigned worker, size_t begin, size_t end) {
        ASSERT_LT(worker, kThreads);
        if (owners[worker] == std::thread::id{}) owners[worker] = std::this_thread::get_id();
        if (owners[worker] != std::this_thread::get_id()) shared.store(true);
        for (size_t i = begin; i < end; ++i) sums[worker] += i;
    });
    size_t total = 0;
    for (const size_t s : sums) total += s;
    EXPECT_EQ(total, kCount * (kCount - 1) / 2);
    EXPECT_FALSE(shared.load());
    // Worker 0 is the caller (when it got a chunk at all).
    EXPECT_TRUE(owners[0] == std::thread::id{} || owners[0] == std::this_thread::get_id());
}

// A poll that counts its calls on the calling thread and throws at the
// tenth.
std::thread::id poll_thread;
std::atomic<int> polls{0};
std::atomic<bool> polled_elsewhere{false};
void tenth_poll_throws() {
    if (std::this_thread::get_id() != poll_thread) polled_elsewhere.store(true);
    if (polls.fetch_add(1) + 1 == 10) throw std::runtime_error("interrupted");
}

TEST(ParallelFor, OnlyTheCallerPollsAndItsExceptionEndsTheLoop) {
    poll_thread = std::this_thread::get_id();
    // Chunks of a millisecond: the caller claims its tenth long before the
    // other threads could finish them all.
    constexpr size_t kChunks = 100000;
    for (const unsigned threads : {1u, 3u}) {
        polls.store(0);
        std::atomic<size_t> ran{0};
        const auto body = [&](unsigned, size_t, size_t) {
            ran.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        EXPECT_THROW(parallel_for_workers(kChunks, 1, threads, &tenth_poll_throws, body), std::runtime_error)
            << threads;
        EXPECT_LT(ran.load(), kChunks) << threads;
        EXPECT_EQ(polls.load(), 10) << threads;
    }
    EXPECT_FALSE(polled_elsewhere.load());
}

TEST(ParallelFor, DefaultThreadCountFollowsAPositiveOmpNumThreads) {
    const unsigned available = orvik::available_hardware_threads();
    struct Case {
        const char* value;
        unsigned expected;  // 0: the available hardware threads
    };
    for (const Case& c : {Case{"3", 3}, Case{"12,2", 12}, Case{"1", 1}, Case{"0", 0}, Case{"-2", 0}, Case{"four", 0},
                          Case{"2x", 0}, Case{"", 0}, Case{"99999999999999999999", 0}}) {
        const orvik::test::DefaultThreadCount threads(1);
        setenv("OMP_NUM_THREADS", c.value, 1);
        EXPECT_EQ(orvik::default_thread_count(), c.expected == 0 ? available : c.expected) << c.value;
    }
    {
        const orvik::test::DefaultThreadCount threads(1);
        unsetenv("OMP_NUM_THREADS");
        EXPECT_EQ(orvik::default_thread_count(), available);
    }
}

// The seats a loop of 0 threads (the default team) handed out: the highest
// worker number seen, plus one.
unsigned default_team_seats() {
    std::atomic<unsigned> highest{0};
    parallel_for_workers(20000, 1, 0, nullptr, [&](unsigned worker, size_t, size_t) {
        unsigned seen = highest.load();
        while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
        }
    });
    return highest.load() + 1;
}

TEST(ParallelFor, LoopsWithoutAThreadCountTakeOmpNumThreadsElseTheAffinityMask) {
    {
        const orvik::test::DefaultThreadCount threads(3);
        EXPECT_LE(default_team_seats(), 3u);
    }
    {
        const orvik::test::DefaultThreadCount threads(1);
        EXPECT_EQ(default_team_seats(), 1u);
    }
    // Without the variable a process pinned to one CPU runs on its caller.
    const orvik::test::DefaultThreadCount threads(1);
    unsetenv("OMP_NUM_THREADS");
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned_count = orvik::default_thread_count();
    const unsigned pinned_seats = default_team_seats();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned_count, 1u);
    EXPECT_EQ(pinned_seats, 1u);
}

// Sums 0 .. count - 1 through parallel_for (over a range of one's own, so
// that nested and concurrent loops cannot share counts).
size_t parallel_sum(size_t count, size_t chunk, unsigned threads) {
    std::atomic<size_t> sum{0};
    parallel_for(count, chunk, threads, [&](size_t begin, size_t end) {
        size_t part = 0;
        for (size_t i = begin; i < end; ++i) part += i;
        sum.fetch_add(part);
    });
    return sum.load();
}

size_t triangle(size_t count) { return count * (count - 1) / 2; }

TEST(ParallelFor, LoopsNestedInBodiesOrRunFromSeveralThreadsFinish) {
    // A body that starts a loop of its own, while the team's threads are
    // busy in the outer one: the inner caller must not wait for them.
    std::atomic<size_t> inner_wrong{0};
    parallel_for(64, 1, 4, [&](size_t, size_t) {
        if (parallel_sum(1000, 3, 4) != triangle(1000)) inner_wrong.fetch_add(1);
    });
    EXPECT_EQ(inner_wrong.load(), 0u);

    // Several callers at once, each running many short loops on the team.
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (size_t k = 0; k < 200; ++k) {
                const size_t count = 100 + 37 * c + k;
                if (parallel_sum(count, 1 + k % 9, 3 + c % 2) != triangle(count)) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// What one caller's loop did, for the test of callers at once: the sum of
// its items, whether a worker slot was shared by two threads, and the error
// that ended it.
struct CallerLoop {
    size_t sum = 0;
    bool shared_slot = false;
    std::string error;
};

// A loop of `count` items on `threads` threads whose workers add into
// slots of their own; the body throws at item `throw_at` (none when
// beyond count), tagged with the caller's number.
CallerLoop caller_loop(unsigned caller, size_t count, unsigned threads, size_t throw_at) {
    CallerLoop out;
    std::vector<size_t> sums(threads, 0);
    std::vector<std::thread::id> owners(threads);
    std::mutex owners_mutex;
    try {
        parallel_for_workers(count, 3, threads, nullptr, [&](unsigned worker, size_t begin, size_t end) {
            {
                std::lock_guard<std::mutex> lock(owners_mutex);
                if (owners[worker] == std::thread::id{}) owners[worker] = std::this_thread::get_id();
                if (owners[worker] != std::this_thread::get_id()) out.shared_slot = true;
            }
            for (size_t i = begin; i < end; ++i) {
                if (i == throw_at) throw std::runtime_error("caller " + std::to_string(caller));
                sums[worker] += i;
            }
        });
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    for (const size_t s : sums) out.sum += s;
    return out;
}

TEST(ParallelFor, CallersAtOnceKeepTheirItemsWorkersAndErrors) {
    // Callers on threads of their own share the team: each loop sums its
    // own items on worker slots no other thread writes, and a body's
    // exception ends its own loop only, reaching its own caller.
    constexpr unsigned kCallers = 6;
    constexpr size_t kRounds = 40;
    std::vector<std::vector<CallerLoop>> found(kCallers);
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (size_t k = 0; k < kRounds; ++k) {
                const size_t count = 500 + 61 * c + k;
                // Every third caller fails on every other round, mid-loop.
                const size_t throw_at = (c % 3 == 0 && k % 2 == 1) ? count / 2 : count;
                found[c].push_back(caller_loop(c, count, 2 + c % 3, throw_at));
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (unsigned c = 0; c < kCallers; ++c) {
        for (size_t k = 0; k < kRounds; ++k) {
            const CallerLoop& r = found[c][k];
            const size_t count = 500 + 61 * c + k;
            const bool fails = c % 3 == 0 && k % 2 == 1;
            EXPECT_FALSE(r.shared_slot) << c << " " << k;
            if (fails) {
                EXPECT_EQ(r.error, "caller " + std::to_string(c)) << k;
            } else {
                EXPECT_EQ(r.error, "") << c << " " << k;
                EXPECT_EQ(r.sum, triangle(count)) << c << " " << k;
            }
        }
    }
}

TEST(ParallelFor, AForkedChildRunsLoopsOnATeamOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer starts no thread in the child of a multi-threaded fork";
#endif
    // The parent's team threads do not exist in the child; a child that
    // waited for them would hang, one that used their state would crash.
    ASSERT_EQ(parallel_sum(10000, 10, 4), triangle(10000));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<unsigned> members{0};
        run_team(4, [&](unsigned) { members.fetch_add(1); }, [] {});
        const bool right = parallel_sum(10000, 10, 4) == triangle(10000) && parallel_sum(500, 1, 8) == triangle(500) &&
                           members.load() == 4;
        _exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Members of one team that each wait until all of them (and the caller) have
// arrived: they finish only when every member has a thread of its own
// beside the caller. Returns whether they did, on distinct threads.
bool members_meet(unsigned members) {
    std::mutex mutex;
    std::condition_variable arrived_all;
    unsigned arrived = 0;
    std::vector<std::thread::id> ids(members);
    const auto arrive = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (++arrived == members + 1) arrived_all.notify_all();
        return arrived_all.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == members + 1; });
    };
    std::atomic<bool> met{true};
    run_team(
        members,
        [&](unsigned m) {
            ids[m] = std::this_thread::get_id();
            if (!arrive()) met = false;
        },
        [&] {
            if (!arrive()) met = false;
        });
    ids.push_back(std::this_thread::get_id());
    std::sort(ids.begin(), ids.end());
    return met && std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

TEST(ParallelFor, TeamMembersGetThreadsOfTheirOwnForEveryCallerAtOnce) {
    // Callers at once (and loops beside them) share the threads: a member
    // that waited for a thread busy in another team would wait for ever.
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (unsigned k = 0; k < 30; ++k) {
                if (c == 3 ? parallel_sum(2000, 7, 4) != triangle(2000) : !members_meet(2 + (c + k) % 4)) ++failed;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);

    // The first exception is rethrown once every member returned; the
    // caller's comes first.
    for (const bool caller_throws : {false, true}) {
        std::atomic<unsigned> returned{0};
        try {
            run_team(
                3,
                [&](unsigned m) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(m == 1 ? 0 : 20));
                    returned.fetch_add(1);
                    if (m == 1) throw std::runtime_error("member");
                },
                [&] {
                    if (caller_throws) throw std::runtime_error("caller");
                });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), caller_throws ? "caller" : "member");
        }
        EXPECT_EQ(returned.load(), 3u);
    }
}

TEST(ParallelFor, TeamsWiderThanThePoolStillMeet) {
    // Many wide calls at once (a thread-pool scheduler's every worker in one
    // call) may ask for more members than the pool keeps threads for.
    EXPECT_TRUE(members_meet(1100));
    EXPECT_TRUE(members_meet(3));
}

TEST(ParallelFor, TeamAndLoopThreadsRunOnTheCpusOfTheirCaller) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU: no narrower mask to adopt";
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The threads are made on every CPU, then work for a caller narrowed to
    // one, then for one widened back: each time they run where it may.
    for (const cpu_set_t* mask : {&all, &one, &all}) {
        std::atomic<int> elsewhere{0};
        const auto on_callers_cpus = [&] {
            cpu_set_t here;
            if (sched_getaffinity(0, sizeof here, &here) != 0 || !CPU_EQUAL(&here, mask)) ++elsewhere;
        };
        std::thread caller([&] {
            ASSERT_EQ(sched_setaffinity(0, sizeof *mask, mask), 0);
            run_team(3, [&](unsigned) { on_callers_cpus(); }, [] {});
            parallel_for(400, 1, 4, [&](size_t, size_t) {
                on_callers_cpus();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            });
        });
        caller.join();
        EXPECT_EQ(elsewhere.load(), 0) << CPU_COUNT(mask);
    }
}

TEST(ParallelFor, BalancedChunksLeaveEveryThreadSeveralButNoneBelowTheGrain) {
    struct Case {
        size_t count;
        unsigned threads;
        size_t grain, expected;
    };
    for (const Case& c : {Case{100000, 8, 16, 1562}, Case{100000, 8, 4096, 4096}, Case{10, 8, 0, 1}, Case{0, 0, 0, 1},
                          Case{640, 1, 1, 80}}) {
        EXPECT_EQ(orvik::balanced_chunk(c.count, c.threads, c.grain), c.expected) << c.count << " " << c.threads;
    }
}

TEST(ParallelFor, AllOfAsksEveryChunkOnTheTeamOrOnTheCaller) {
    // (count, team threshold, the failing item or none): below the threshold
    // one chunk on the caller, above it chunks on the team.
    constexpr size_t kNone = ~size_t{0};
    struct Case {
        size_t count, team_items, failing;
        bool all;
    };
    for (const Case& c :
         {Case{0, 16, kNone, true}, Case{10, 16, kNone, true}, Case{10, 16, 9, false}, Case{100000, 16, kNone, true},
          Case{100000, 16, 0, false}, Case{100000, 16, 99999, false}, Case{100000, 0, 50000, false}}) {
        std::vector<std::atomic<int>> asked(c.count);
        std::atomic<int> callers{0};
        const std::thread::id caller = std::this_thread::get_id();
        const bool all = orvik::parallel_all_of(c.count, c.team_items, [&](size_t begin, size_t end) {
            if (std::this_thread::get_id() == caller) callers.fetch_add(1);
            bool ok = true;
            for (size_t i = begin; i < end; ++i) {
                asked[i].fetch_add(1);
                ok &= i != c.failing;
            }
            return ok;
        });
        EXPECT_EQ(all, c.all) << c.count << " " << c.failing;
        // Every item is asked at most once, all of them when all hold.
        for (size_t i = 0; i < c.count; ++i) {
            ASSERT_LE(asked[i].load(), 1) << i;
            ASSERT_TRUE(!c.all || asked[i].load() == 1) << i;
        }
        EXPECT_TRUE(c.count >= c.team_items || callers.load() == 1);
    }
}

}  // namespace
