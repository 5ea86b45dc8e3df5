# Plausible bugs in the Windows host's safety decisions: each must make a test fail
# (tests/mutants/run windows). Most are caught by the cases that src/host/files_windows_test.cpp
# runs on every file system of the model (tests/support/nt_model_windows.cpp).
FILES = "src/host/files_windows.cpp"
DIRECTORIES = "src/host/directories_windows.cpp"

MUTANTS = [
    # The deletion with POSIX semantics, the read-only attribute ignored: no attribute change, and
    # the name goes while another program holds the file with leave to delete it.
    Mutant(
        "never the POSIX-semantics deletion, always the classic one",
        FILES,
        "  const NTSTATUS refusal =\n"
        "      calls_.set(file.get(), &posix, sizeof posix, kFileDispositionInformationEx);",
        "  const NTSTATUS refusal = kStatusInvalidInfoClass;",
    ),
    Mutant(
        "the POSIX-semantics deletion without ignoring the read-only attribute",
        FILES,
        "kDispositionDelete | kDispositionPosixSemantics |\n"
        "                                           kDispositionIgnoreReadOnly};",
        "kDispositionDelete | kDispositionPosixSemantics};",
    ),
    Mutant(
        "no read-only fallback for Windows 10 1709-1803 (Ex known, ignore-read-only not)",
        FILES,
        "  return windows::refuses_class(error) ||\n"
        "         (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0);",
        "  return windows::refuses_class(error) && attributes != 1;",
    ),
    # Not here: `Deleted:` on the POSIX branch without looking whether the name is gone. Every file
    # system that accepts the deletion with POSIX semantics takes the name away when the handle
    # that set it closes, so no personality of the model can show what the look guards against;
    # the look stays, for a file system or filter that does otherwise.
    # What an opening reached: ids, like with like, and the name where ids do not settle it.
    Mutant(
        "no file-id check after a relative open",
        FILES,
        "          return id == listed_id ? Reached::listed : Reached::other;",
        "          return Reached::listed;",
    ),
    Mutant(
        "an all-ones id taken as a real id",
        "src/host/files_windows.hpp",
        "  return id == ~std::uint64_t{0} ? 0 : id;",
        "  return id;",
    ),
    Mutant(
        "the 128-bit listing class never asked",
        "src/host/files_windows.hpp",
        "    ListingClass listing_ = ListingClass::with_wide_ids;",
        "    ListingClass listing_ = ListingClass::with_ids;",
    ),
    Mutant(
        "a share without ids: the name of what was opened not compared",
        FILES,
        "  return reached.size() == directory.size() + name.size() &&",
        "  return true ||\n         reached.size() == directory.size() + name.size() &&",
    ),
    Mutant(
        "a file that nothing tells apart changed all the same",
        FILES,
        "      if (must_know) {",
        "      if (!must_know) {",
    ),
    Mutant(
        "no parent check",
        DIRECTORIES,
        "  if (!is_child_of(handle.get(), parent->id())) return fail(err::kNoEntry);\n",
        "",
    ),
    Mutant(
        "a relative open follows links",
        FILES,
        "options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, out.put());",
        "options | FILE_SYNCHRONOUS_IO_NONALERT, out.put());",
    ),
    Mutant(
        "directory opened through a reparse point",
        DIRECTORIES,
        "  if (is_link(info.FileAttributes, info.ReparseTag)) return fail(err::kNotDirectory);\n",
        "",
    ),
    Mutant(
        "no listing-class fallback",
        DIRECTORIES,
        "if (first && listing != ListingClass::plain && windows::status_refuses_class(status)) {",
        "if (false && first && windows::status_refuses_class(status)) {",
    ),
    # The classic deletion.
    Mutant(
        "classic deletion sharing everything",
        FILES,
        "  if (open_entry(dir, entry, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,",
        "  if (open_entry(dir, entry, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,",
    ),
    Mutant(
        "attribute written through the deleting handle",
        FILES,
        "  file.reset();\n  if (by_id.get() != nullptr) {\n    write_attributes(by_id.get(), before);",
        "  if (by_id.get() != nullptr) {\n    write_attributes(file.get(), before);\n    file.reset();",
    ),
    # Not here: id 0 taken as real for the open by id. The check of what that open reached
    # refuses it as well, so that dropping either alone changes nothing that a file system shows.
    Mutant(
        "the open by id trusted to reach the same file",
        FILES,
        "    if (id == 0 || file_id_of(by_id.get()) != id) return fail(err::kAccess);\n",
        "",
    ),
    Mutant(
        "a deletion left to programs that hold only the attributes reported as failed",
        FILES,
        "  if (reason == err::kBusy) return 0;\n",
        "",
    ),
    Mutant(
        "attribute writes carry bits that are not settable",
        FILES,
        "  const ULONG settable = attributes & kSettableAttributes;",
        "  const ULONG settable = attributes;",
    ),
    # Every tried deletion gets one line; a directory link none.
    Mutant(
        "a share's directory gone after a deletion not taken as the name gone",
        FILES,
        "  if (status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound) return 0;",
        "  if (status == kStatusObjectNameNotFound) return 0;",
    ),
    Mutant(
        "a directory link given to the walk",
        DIRECTORIES,
        "      if (!record.directory_link) {",
        "      if (true) {",
    ),
    # The screen names the directory that will be walked.
    Mutant(
        "a start path that Win32 rewrites shown as typed only",
        FILES,
        "          windows_text::is_rewritten_by_win32(std::wstring_view(typed)))) {",
        "          false)) {",
    ),
    Mutant(
        "a name ending in a blank not taken as rewritten",
        "src/host/windows_text.hpp",
        "(part.back() == Unit('.') || part.back() == Unit(' '))",
        "part.back() == Unit('.')",
    ),
    # A deletion beside the walk holds a descriptor of its own for the directory the walk checked.
    Mutant(
        "a duplicate descriptor is the walk's own",
        "src/host/directories_windows.cpp",
        "  if (directory == nullptr) return fail(err::kBadDescriptor);\n  return place(std::move(directory));",
        "  if (directory == nullptr) return fail(err::kBadDescriptor);\n  return fd;",
    ),
]
