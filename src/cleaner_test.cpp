// The cleaning step over the in-memory host: what it deletes, what it asks, what it prints.
#include "cleaner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dialogue.hpp"
#include "fstree/nls.hpp"
#include "match/fnmatch.hpp"
#include "support/fake_file_system.hpp"
#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"

namespace cleaner {
namespace {

// The faces that the cleaning step and the walk it runs in use.
struct Faces {
  fake::Record record;
  fake::Signals signals;
  fake::FileSystem files{record};
  fake::Streams streams{record, signals};
  fake::Threads threads;
};

// Walks `start` with the cleaning step and returns the walk's result; the report is flushed.
int clean_with(Faces& host, const std::vector<Walker::FileIdentity>& kept = {}) {
  console::Output out(host.streams, host.signals, host::kStdout, /*buffered=*/true,
                      /*terminal=*/false);
  Walker walker(host.files, host.signals, out, kept);
  const int result = fstree::ftw("/t", walker, 10, {host.files, host.threads, host.signals});
  out.flush();
  return result;
}

class CleanerTest : public ::testing::Test {
 protected:
  int clean(const std::vector<Walker::FileIdentity>& kept = {}) { return clean_with(host, kept); }

  void SetUp() override { host.files.mkdir("/t"); }

  Faces host;
};

TEST_F(CleanerTest, NamesThatMatchNoMaskCostNoStatusQuery) {
  host.files.file("/t/readme.txt");
  host.files.file("/t/main.cpp");
  host.files.symlink("/t/link", "/t/main.cpp");
  host.files.mkdir("/t/src");
  host.files.file("/t/src/a.c");
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.record.calls["status_at"] + host.record.calls["status_of"], 0);
  EXPECT_EQ(host.streams.output, "");
}

TEST_F(CleanerTest, MatchingFilesAreDeletedReadOnlyOnesIncludedWithoutStatusOrModeChange) {
  host.files.file("/t/ro.chk", 0444);
  host.files.file("/t/rw.tmp", 0644);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/ro.chk\r\nDeleted:  /t/rw.tmp\r\n");
  EXPECT_FALSE(host.files.exists("/t/ro.chk"));
  EXPECT_FALSE(host.files.exists("/t/rw.tmp"));
  EXPECT_EQ(host.record.calls["status_at"], 0);
  EXPECT_EQ(host.record.calls["make_writable_at"], 0);
}

TEST_F(CleanerTest, ReadOnlyFileThatTheFileSystemRefusesIsMadeWritableAndTriedAgain) {
  host.files.file("/t/ro.chk", 0444);
  host.files.fail("remove_at", "ro.chk", host::err::kAccess, 1);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/ro.chk\r\n");
  const std::vector<std::string> expected = {"remove_at ro.chk", "status_at ro.chk",
                                             "make_writable_at ro.chk", "remove_at ro.chk"};
  const auto first = std::find(host.record.log.begin(), host.record.log.end(), expected.front());
  ASSERT_NE(first, host.record.log.end());
  EXPECT_EQ(std::vector<std::string>(first, first + 4), expected);
}

TEST_F(CleanerTest, WritableFileThatCannotBeDeletedIsReportedAfterOneTry) {
  host.files.file("/t/rw.tmp", 0644);
  host.files.fail("remove_at", "rw.tmp", host::err::kReadOnlyFileSystem);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Could not delete:\t/t/rw.tmp\r\n");
  EXPECT_EQ(host.record.calls["remove_at"], 1);
  EXPECT_EQ(host.record.calls["make_writable_at"], 0);
}

TEST_F(CleanerTest, MatchingLinkIsDeletedWithoutAnyModeChange) {
  host.files.file("/target.tmp", 0444);
  host.files.symlink("/t/link.tmp", "/target.tmp");
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/link.tmp\r\n");
  EXPECT_EQ(host.record.calls["make_writable_at"], 0);
  EXPECT_EQ(host.files.find("/target.tmp")->mode & 0777, 0444u);
}

TEST_F(CleanerTest, DirectoriesAndEntriesWithoutStatusAreLeftAloneWithoutAWord) {
  host.files.mkdir("/t/x.tmp");
  host.files.file("/t/x.tmp/in.old");
  host.files.file("/t/gone.tmp");  // as if it had gone between the listing and the deletion
  host.files.fail("remove_at", "gone.tmp", host::err::kNoEntry);
  host.files.fail("status_at", "gone.tmp", host::err::kNoEntry);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/x.tmp/in.old\r\n");
  EXPECT_TRUE(host.files.exists("/t/x.tmp"));
  EXPECT_TRUE(host.files.exists("/t/gone.tmp"));
  EXPECT_EQ(host.record.calls["remove_at"], 2);
}

// Where the host compares the listing's ids, a file replaced since it was listed is gone: the new
// one, which the walk never listed, is left alone without a word.
TEST_F(CleanerTest, FileReplacedSinceItWasListedIsLeftAloneWhereTheHostComparesIds) {
  host.files.compares_listed_ids = true;
  host.files.file("/t/a.tmp");
  host.files.file("/t/b.tmp");
  host.record.before = [this, replaced = false](const std::string& op,
                                                const std::string& name) mutable {
    if (op == "remove_at" && name == "a.tmp" && !replaced) {
      replaced = true;
      host.files.remove("/t/a.tmp");
      host.files.file("/t/a.tmp");
    }
  };
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/b.tmp\r\n");
  EXPECT_TRUE(host.files.exists("/t/a.tmp"));
  EXPECT_EQ(host.record.calls["make_writable_at"], 0);
}

TEST_F(CleanerTest, FailedDeletionIsReportedAndTheWalkGoesOn) {
  host.files.file("/t/a.tmp", 0444);
  host.files.file("/t/b.tmp");
  host.files.fail("make_writable_at", "a.tmp", host::err::kReadOnlyFileSystem);
  host.files.fail("remove_at", "a.tmp", host::err::kAccess);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Could not delete:\t/t/a.tmp\r\nDeleted:  /t/b.tmp\r\n");
  EXPECT_EQ(host.record.calls["make_writable_at"], 1);
  EXPECT_EQ(host.record.calls["remove_at"], 2) << "no second try without a mode change";
}

// Only a refusal that the read-only attribute can cause is worth a mode change; and a mode
// changed for a retry that fails too is put back, since the inode may be a hard link or a mount
// source outside the tree.
TEST_F(CleanerTest, ModeIsChangedOnlyForARetryAndNeverOutlivesAFailedOne) {
  struct Case {
    int refusal;
    bool retried;
  };
  const Case cases[] = {
      {host::err::kNotPermitted, true},        {host::err::kAccess, true}, {16 /* busy */, false},
      {host::err::kReadOnlyFileSystem, false}, {host::err::kIo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    Faces fresh;
    fresh.files.mkdir("/t");
    fresh.files.file("/t/ro.tmp", 0444);
    fresh.files.fail("remove_at", "ro.tmp", c.refusal);  // every try is refused
    EXPECT_EQ(clean_with(fresh), 0);
    EXPECT_EQ(fresh.streams.output, "Could not delete:\t/t/ro.tmp\r\n");
    EXPECT_EQ(fresh.record.calls["make_writable_at"], c.retried ? 1 : 0);
    EXPECT_EQ(fresh.record.calls["remove_at"], c.retried ? 2 : 1);
    EXPECT_EQ(fresh.files.find("/t/ro.tmp")->mode & 07777, 0444u);
  }
}

// A host whose deletion takes its own way past the read-only attribute (Windows) has nothing
// left to gain from it: a file that it cannot delete is reported and never made writable.
TEST_F(CleanerTest, HostThatDeletesReadOnlyFilesItselfIsNeverAskedToMakeOneWritable) {
  host.files.deletes_read_only = true;
  for (const int refusal : {host::err::kAccess, host::err::kNotPermitted, host::err::kBusy}) {
    host.files.file("/t/ro.tmp", 0444);
    host.files.fail("remove_at", "ro.tmp", refusal, 1);
    host.streams.output.clear();
    EXPECT_EQ(clean(), 0);
    EXPECT_EQ(host.streams.output, "Could not delete:\t/t/ro.tmp\r\n") << refusal;
    EXPECT_EQ(host.files.find("/t/ro.tmp")->mode & 07777, 0444u) << refusal;
    host.files.remove("/t/ro.tmp");
  }
  EXPECT_EQ(host.record.calls["remove_at"], 3);
  EXPECT_EQ(host.record.calls["make_writable_at"], 0);
}

// A deletion left waiting for another program to let the file go (Windows: delete pending) leaves
// a file that can no longer be looked at; it was tried, and it is reported.
TEST_F(CleanerTest, FileWhoseDeletionWaitsIsReportedThoughItCannotBeLookedAt) {
  host.files.deletes_read_only = true;
  host.files.file("/t/held.tmp");
  host.files.fail("remove_at", "held.tmp", host::err::kBusy, 1);
  host.files.fail("status_at", "held.tmp", host::err::kAccess);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Could not delete:\t/t/held.tmp\r\n");
}

// Also where the host knows the report's file id but not its volume (wine, for a file that the
// Unix side redirected the output to): the walk can delete files of its start's volume only.
TEST_F(CleanerTest, FileThatReceivesTheReportIsNeverDeleted) {
  for (const bool volume_unknown : {false, true}) {
    SCOPED_TRACE(volume_unknown ? "volume unknown" : "volume known");
    Faces fresh;
    fresh.files.mkdir("/t").dev = 7;
    fresh.files.file("/t/report.tmp");
    fresh.files.file("/t/other.tmp");
    fresh.streams.stdout_target = fresh.files.target_of("/t/report.tmp", !volume_unknown);
    std::vector<Walker::FileIdentity> kept;
    int stream = 0;
    ASSERT_EQ(output_files(fresh.streams, fresh.files, "/t", kept, stream), 0);
    EXPECT_EQ(clean_with(fresh, kept), 0);
    EXPECT_EQ(fresh.streams.output,
              "Could not delete:\t/t/report.tmp\r\nDeleted:  /t/other.tmp\r\n");
    EXPECT_TRUE(fresh.files.exists("/t/report.tmp"));
    EXPECT_EQ(fresh.record.calls["status_at"], 2) << "each matching file is asked, once";
  }
}

// The report file is known by its device and inode: a file with the same inode number on
// another file system (mounted in the tree) is not it, and is deleted like any other.
TEST_F(CleanerTest, FileOnAnotherDeviceWithTheReportsInodeNumberIsNotTheReport) {
  host.files.find("/t")->dev = 7;
  const std::uint64_t report_ino = host.files.file("/t/report.tmp").ino;
  host.files.mkdir("/t/mnt").dev = 8;
  host.files.file("/t/mnt/same.tmp").ino = report_ino;
  host.streams.stdout_target = host.files.target_of("/t/report.tmp");
  std::vector<Walker::FileIdentity> kept;
  int stream = 0;
  ASSERT_EQ(output_files(host.streams, host.files, "/t", kept, stream), 0);
  EXPECT_EQ(clean(kept), 0);
  EXPECT_EQ(host.streams.output,
            "Could not delete:\t/t/report.tmp\r\nDeleted:  /t/mnt/same.tmp\r\n");
  EXPECT_TRUE(host.files.exists("/t/report.tmp"));
}

// Another process deletes a file between the walk's look at it and its deletion (two runs on one
// tree), or a network client whose reply was lost asks for the deletion again and is told the
// name is gone. A file that a status query finds gone before any deletion is tried (the report
// goes to a file, whose identity every matching file is compared with), or that the host finds
// gone before it tries, gets no line; a deletion that the host counts as made (POSIX: its own
// answer was "no such file") names the file as deleted; and a file that is gone after a refused
// deletion of its own was tried and not deleted by this run.
TEST(CleanerRace, OnlyAFileFoundGoneBeforeAnyDeletionWasTriedGetsNoLine) {
  struct Case {
    const char* gone_before;  // the operation on a.tmp before which it is deleted
    int call;                 // of that operation on a.tmp, from 1
    bool read_only_refused;   // the first deletion is refused as for a read-only file
    bool posix;               // a deletion of a name that is not there counts as made
    const char* line;         // for a.tmp, to a pipe ("" for none; nullptr: no such query)
    const char* line_when_report_is_a_file;
  };
  const Case cases[] = {
      {"remove_at", 1, false, true, "Deleted:  /t/a.tmp\r\n", "Deleted:  /t/a.tmp\r\n"},
      {"remove_at", 1, false, false, "", ""},
      {"status_at", 1, false, true, nullptr, ""},
      {"status_at", 1, true, true, "Could not delete:\t/t/a.tmp\r\n", ""},
      {"make_writable_at", 1, true, true, "Could not delete:\t/t/a.tmp\r\n",
       "Could not delete:\t/t/a.tmp\r\n"},
      {"remove_at", 2, true, true, "Deleted:  /t/a.tmp\r\n", "Deleted:  /t/a.tmp\r\n"},
      {"remove_at", 2, true, false, "Could not delete:\t/t/a.tmp\r\n",
       "Could not delete:\t/t/a.tmp\r\n"},
  };
  for (const Case& c : cases) {
    for (const bool report_to_file : {false, true}) {
      const char* const line = report_to_file ? c.line_when_report_is_a_file : c.line;
      if (line == nullptr) continue;
      SCOPED_TRACE(testing::Message()
                   << c.gone_before << " " << c.call << (c.posix ? "" : ", not") << " made"
                   << (report_to_file ? ", to a file" : ", to a pipe"));
      Faces fresh;
      fresh.files.missing_removal_is_made = c.posix;
      fresh.files.mkdir("/t");
      fresh.files.file("/t/report.txt");
      fresh.files.file("/t/a.tmp", c.read_only_refused ? 0444 : 0644);
      fresh.files.file("/t/b.tmp");
      if (c.read_only_refused) fresh.files.fail("remove_at", "a.tmp", host::err::kAccess, 1);
      std::vector<Walker::FileIdentity> kept;
      if (report_to_file) {
        fresh.streams.stdout_target = fresh.files.target_of("/t/report.txt");
        int stream = 0;
        ASSERT_EQ(output_files(fresh.streams, fresh.files, "/t", kept, stream), 0);
        ASSERT_FALSE(kept.empty());
      }
      int calls = 0;
      fresh.record.before = [&](const std::string& op, const std::string& name) {
        if (op == c.gone_before && name == "a.tmp" && ++calls == c.call)
          fresh.files.remove("/t/a.tmp");
      };
      EXPECT_EQ(clean_with(fresh, kept), 0);
      EXPECT_EQ(fresh.streams.output, std::string(line) + "Deleted:  /t/b.tmp\r\n");
      EXPECT_EQ(calls, c.call);
      EXPECT_EQ(fresh.record.calls["restore_attributes_at"], 0) << "a mode put back by a lost name";
    }
  }
}

TEST_F(CleanerTest, FileMatchingTwoMasksIsHandledOnce) {
  host.files.file("/t/~a.tmp");
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/~a.tmp\r\n");
  EXPECT_EQ(host.record.calls["remove_at"], 1);
}

TEST_F(CleanerTest, NamesFromAnUpperCaseFileSystemAreShownLoweredAndDeletedByStoredName) {
  fstree::_nls_init_flag = false;
  host.files.mkdir("/t/DOCS");
  host.files.set_filesystem("/t/DOCS", "FAT");
  host.files.file("/t/DOCS/REPORT.TMP");
  host.files.file("/t/UPPER.TMP");  // on the other file system: shown as stored
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/DOCS/report.tmp\r\nDeleted:  /t/UPPER.TMP\r\n");
  EXPECT_FALSE(host.files.exists("/t/DOCS/REPORT.TMP"));
  fstree::_nls_init_flag = false;
}

// Two stored names that show as the same text, each with a lone half of a surrogate pair in
// UTF-16, are two files: each is deleted by its own stored name and reported as shown.
TEST_F(CleanerTest, NamesThatShowAlikeAreEachDeletedByTheirOwnStoredName) {
  host.files.paths = host::kWindowsPaths;
  host.files.file("/t/x\xED\xA0\x80.tmp");  // U+D800 alone
  host.files.file("/t/x\xED\xA0\x81.tmp");  // U+D801 alone
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(host.streams.output,
            "Deleted:  /t/x\xEF\xBF\xBD.tmp\r\nDeleted:  /t/x\xEF\xBF\xBD.tmp\r\n");
  EXPECT_THAT(host.record.log, ::testing::Contains("remove_at x\xED\xA0\x80.tmp"));
  EXPECT_THAT(host.record.log, ::testing::Contains("remove_at x\xED\xA0\x81.tmp"));
  EXPECT_FALSE(host.files.exists("/t/x\xED\xA0\x80.tmp"));
  EXPECT_FALSE(host.files.exists("/t/x\xED\xA0\x81.tmp"));
}

TEST_F(CleanerTest, OutputThatCannotBeWrittenStopsTheWalk) {
  host.files.file("/t/a.tmp");
  host.files.file("/t/b.tmp");
  host.streams.fail("write", "1", host::err::kDiskFull);
  console::Output out(host.streams, host.signals, host::kStdout, /*buffered=*/false,
                      /*terminal=*/true);
  Walker walker(host.files, host.signals, out);
  EXPECT_EQ(fstree::ftw("/t", walker, 10, {host.files, host.threads, host.signals}), kOutputFailed);
  EXPECT_TRUE(host.files.exists("/t/b.tmp")) << "no deletion without its line";
}

TEST(MaskTable, EndsInTheEmptyMaskAndIsBlindToTheCaseOfAsciiLettersOnly) {
  EXPECT_STREQ(refmasks.back(), "");
  EXPECT_TRUE(name_matches("report.tmp"));
  EXPECT_TRUE(name_matches("REPORT.TMP"));
  EXPECT_TRUE(name_matches("notes.old"));
  EXPECT_FALSE(name_matches("notes.txt"));
  EXPECT_FALSE(name_matches("CAF\xC9.OLD.X"));
}

}  // namespace
}  // namespace cleaner

namespace cleaner {
namespace {

// The cleaning step passes over masks that a name cannot match before it runs the matcher; that
// must never change a decision. Checked against the plain reading: the name lowered, every mask
// tried in turn.
bool plain_reading(std::string name) {
  for (char& c : name) c = dialogue::lower_ascii(c);
  for (const char* mask : refmasks) {
    if (*mask == '\0') return false;
    if (match::fnmatch(mask, name.c_str(), match::kOs2Style) == 0) return true;
  }
  return false;
}

TEST(MaskTable, ShortcutPastTheMatcherDecidesEveryNameAsTheMatcherWould) {
  // The plain bytes of the masks, their wildcards, '.', the separators, a capital, a high byte.
  const std::string alphabet = "._~dtkpx?*/:A\xE9";
  std::vector<std::string> level{""};
  long matching = 0;
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    longer.reserve(level.size() * alphabet.size());
    for (const std::string& stem : level) {
      for (const char c : alphabet) longer.push_back(stem + c);
    }
    for (const std::string& name : longer) {
      const bool expected = plain_reading(name);
      matching += expected ? 1 : 0;
      ASSERT_EQ(name_matches(name.c_str()), expected) << name;
    }
    level = std::move(longer);
  }
  EXPECT_GT(matching, 1000) << "the alphabet reaches every mask";

  std::mt19937 random(20261216);
  const std::string bytes = "oldtmpsydfixchk_~..ab/:\\ 0123\x80\xFF";
  for (int i = 0; i < 200'000; ++i) {
    std::string name;
    const auto length = random() % 24;
    for (unsigned k = 0; k < length; ++k) name += bytes[random() % bytes.size()];
    ASSERT_EQ(name_matches(name.c_str()), plain_reading(name)) << name;
  }
}

}  // namespace
}  // namespace cleaner
