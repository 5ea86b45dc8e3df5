// Speed of the mask matcher on the names a cleaning walk meets: every name is tried against the
// program's mask table in table order, stopping at the first match; and the same through the
// cleaning step's test (cleaner::name_matches), which settles most names before the matcher.
// Names are given lowered, since the cleaning step lowers them before matching.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cleaner.hpp"
#include "match/fnmatch.hpp"

namespace {

// Names of a source tree: what most of a walk is made of, and what matches no mask.
const std::vector<std::string> kSourceFiles = {
    "main.cpp",      "cmakelists.txt", "readme.md",    "ftw.hpp",    "index.js",
    "package.json",  "makefile",       "license",      "setup.py",   "__init__.py",
    "test_walk.cpp", "style.css",      "logo.png",     "notes.txt",  "config.yaml",
    "go.mod",        "lib.rs",         "build.gradle", "a.out",      "core",
    "index.html",    "app.min.js",     "data.tar.gz",  "photo.jpeg", "cargo.lock",
};

const std::vector<std::string> kDotfiles = {
    ".gitignore", ".bashrc",       ".profile",  ".git",        ".clang-format",
    ".env",       ".editorconfig", ".npmrc",    ".viminfo",    ".ssh",
    ".cache",     ".local",        ".DS_Store", ".travis.yml", ".dockerignore",
};

const std::vector<std::string> kLongNames = {
    "a_very_long_file_name_of_generated_protocol_buffer_output_for_the_service.pb.cc",
    "2023-11-05 holiday photos from the trip to the mountains (edited, final version).jpg",
    "node_modules.some-package.dist.esm.internal.helpers.create-class-instance.min.js",
    "this.name.has.a.great.many.dots.in.it.and.still.matches.no.mask.at.all.txt",
    "report_quarterly_summary_of_all_departments_and_their_budgets_fy2024_q3_draft.docx",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
};

// Names that a mask does match, one or more for each mask of the table.
const std::vector<std::string> kMatching = {
    "notes.old", "a.b.old",      "x.tmp",         "report.tmp",      ".tmp",  "config.syd",
    "disk.fix",  "file0001.chk", "setup.ex_",     "driver.sy_",      "x.~ab", "x.~a",
    "~abc",      "~lock.docx",   "~$budget.xlsx", "build.cache.tmp",
};

// The matching names and the others, mixed in the proportions of a tree where one name in ten
// matches.
std::vector<std::string> mixed() {
  std::vector<std::string> names;
  const std::vector<const std::vector<std::string>*> plain = {&kSourceFiles, &kDotfiles,
                                                              &kLongNames};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 90; ++i) {
    const std::vector<std::string>& group = *plain[i % plain.size()];
    names.push_back(group[at++ % group.size()]);
  }
  for (std::size_t i = 0; i < 10; ++i) names.push_back(kMatching[i % kMatching.size()]);
  return names;
}

bool matches_table(const char* name) {
  for (const char* mask : cleaner::refmasks) {
    if (*mask == '\0') return false;
    if (match::fnmatch(mask, name, match::kOs2Style) == 0) return true;
  }
  return false;
}

void run_table(benchmark::State& state, const std::vector<std::string>& names) {
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const std::string& name : names) {
      const bool hit = matches_table(name.c_str());
      benchmark::DoNotOptimize(hit);
      matched += hit ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

void BM_TableSourceFiles(benchmark::State& state) {
  run_table(state, kSourceFiles);
}
void BM_TableDotfiles(benchmark::State& state) {
  run_table(state, kDotfiles);
}
void BM_TableLongNames(benchmark::State& state) {
  run_table(state, kLongNames);
}
void BM_TableMatching(benchmark::State& state) {
  run_table(state, kMatching);
}
void BM_TableMixedTenPercentMatching(benchmark::State& state) {
  run_table(state, mixed());
}

// The cleaning step's own test, which passes most names by without running the matcher.
void BM_CleaningStepMixedTenPercentMatching(benchmark::State& state) {
  const std::vector<std::string> names = mixed();
  for (auto _ : state) {
    for (const std::string& name : names) {
      benchmark::DoNotOptimize(cleaner::name_matches(name));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

// What nearly every name of a tree costs the cleaning step: source files, none matching.
void BM_CleaningStepSourceFiles(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& name : kSourceFiles) {
      benchmark::DoNotOptimize(cleaner::name_matches(name));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSourceFiles.size()));
}

void BM_CleaningStepLongNames(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& name : kLongNames) {
      benchmark::DoNotOptimize(cleaner::name_matches(name));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLongNames.size()));
}

// One mask of the table, by its index, against the mixed names.
void BM_OneMask(benchmark::State& state) {
  const char* mask = cleaner::refmasks[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(mask);
  const std::vector<std::string> names = mixed();
  for (auto _ : state) {
    for (const std::string& name : names) {
      benchmark::DoNotOptimize(match::fnmatch(mask, name.c_str(), match::kOs2Style));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

BENCHMARK(BM_TableSourceFiles);
BENCHMARK(BM_TableDotfiles);
BENCHMARK(BM_TableLongNames);
BENCHMARK(BM_TableMatching);
BENCHMARK(BM_TableMixedTenPercentMatching);
BENCHMARK(BM_CleaningStepMixedTenPercentMatching);
BENCHMARK(BM_CleaningStepSourceFiles);
BENCHMARK(BM_CleaningStepLongNames);
BENCHMARK(BM_OneMask)->DenseRange(0, static_cast<int>(cleaner::refmasks.size()) - 2);

}  // namespace

BENCHMARK_MAIN();
