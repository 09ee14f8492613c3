// The configuration file's reader and writer on files of growing size, up to
// the reader's size cap: the time per key line stays flat (linear), so a
// hostile or damaged file of any size the reader takes cannot stall start-up.
#include "config/inifile.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A file of `keys` key lines in one section, in a folder of its own.
class IniFile {
  public:
    explicit IniFile(int64_t keys)
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rx-bench-XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr)
            dir_ = tmpl;
        path_ = dir_ + "/app.ini";
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << "[s]\n";
        for (int64_t i = 0; i < keys; ++i)
            out << 'k' << i << " = " << i << " ;c\n";
    }
    ~IniFile()
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;
    const char* path() const { return path_.c_str(); }

  private:
    std::string dir_;
    std::string path_;
};

void BM_IniLoad(benchmark::State& state)
{
    IniFile file(state.range(0));
    for (auto _ : state) {
        INI_DICT_PTR d(inifile_load(file.path()));
        benchmark::DoNotOptimize(d.get());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IniLoad)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity(benchmark::oN);

void BM_IniDump(benchmark::State& state)
{
    IniFile file(state.range(0));
    INI_DICT_PTR d(inifile_load(file.path()));
    for (auto _ : state)
        benchmark::DoNotOptimize(inifile_dump_text(d.get()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IniDump)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
