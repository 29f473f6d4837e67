// pkt64readfloor FILE THREADS ROUNDS: reads every byte of FILE on THREADS
// threads, which take stretches of 4 MiB in turn as each is free and read
// each in order through a buffer of their own of 64 KiB, as the library's
// scan reads a file by offset, and does nothing with them; prints each
// round's seconds. What any exact window by ms of a
// file without an index costs at least: a sync error or an elapsed time
// that falls back may lie in any packet, so every byte is read.
// bench/time_bench.py alternates it with the reads it is the floor of.
#include <pkt64/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pkt64readfloor FILE THREADS ROUNDS\n");
        return 2;
    }
    pkt64::File f;
    if (int const err = pkt64::open_file(f, argv[1])) {
        std::fprintf(stderr, "pkt64readfloor: %s: error %d\n", argv[1], err);
        return 1;
    }
    auto const threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    auto const rounds = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    std::uint64_t const size = f.file.size;
    int failed = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        auto const t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        std::vector<int> errors(threads, 0);
        std::atomic<std::uint64_t> next{0};
        constexpr std::uint64_t stretch = std::uint64_t{4} << 20;
        for (unsigned k = 0; k < threads; ++k)
            pool.emplace_back([&, k] {
                std::vector<unsigned char> buf(64 << 10);
                for (std::uint64_t at; errors[k] == 0 && (at = next.fetch_add(stretch)) < size;) {
                    std::uint64_t const end = std::min(size, at + stretch);
                    while (at < end && errors[k] == 0) {
                        std::size_t const want =
                            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
                        std::size_t const got = pkt64::read_bytes_at(f.file, at, buf.data(), want, errors[k]);
                        if (got == 0 && errors[k] == 0) errors[k] = -1;  // the file is shorter than it was
                        at += got;
                    }
                }
            });
        for (std::thread& t : pool) t.join();
        for (int e : errors) failed = failed != 0 ? failed : e;
        std::chrono::duration<double> const took = std::chrono::steady_clock::now() - t0;
        std::printf("%.6f\n", took.count());
    }
    if (failed != 0) std::fprintf(stderr, "pkt64readfloor: %s: read error %d\n", argv[1], failed);
    return failed != 0 ? 1 : 0;
}
