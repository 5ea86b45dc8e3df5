# Plausible bugs in what carries the promises of the POSIX host and the parts above it: each must
# make a test fail (tests/mutants/run posix).
MUTANTS = [
    # At a caught signal every deletion made is named at once, also while the walking thread waits
    # where no signal cuts the wait short; the program's descriptors keep clear of closed streams.
    Mutant(
        "a signal that waits for the walking thread is left to it",
        "src/host/process_posix.cpp",
        "      take_waiting_signals();\n",
        "",
    ),
    Mutant(
        "a signal taken for the walking thread is not passed on to it",
        "src/host/process_posix.cpp",
        "      take(static_cast<int>(info.ssi_signo));",
        "      first_noted.store(static_cast<int>(info.ssi_signo));\n      noted_count.fetch_add(1);",
    ),
    Mutant(
        "the signal watch takes the number of a closed standard stream",
        "src/host/process_posix.cpp",
        "  if (fd < 0 || fd > kStderr) return fd;",
        "  return fd;",
    ),
    # A listing that does not end gives way to a caught signal.
    Mutant(
        "a listing that never ends holds the run after a signal",
        "src/host/files_posix.cpp",
        "      if (first_signal() != 0) return fail(err::kInterrupted);\n",
        "",
    ),
    # The room of a report line is set aside in the report file before its deletion.
    Mutant(
        "a refused setting aside of room is taken for room",
        "src/host/console_posix.cpp",
        "      if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, bytes) == 0) return Room::set_aside;",
        "      if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, bytes) == 0 || errno == ENOSPC) {\n"
        "        return Room::set_aside;\n      }",
    ),
    Mutant(
        "a report file's first answer is kept as a pipe's is",
        "src/host/console_posix.cpp",
        "    if (room == Room::not_a_file && known_not_a_file != nullptr) {",
        "    if (room != Room::none && known_not_a_file != nullptr) {",
    ),
    Mutant(
        "a device that refuses every write has room",
        "src/host/console_posix.cpp",
        '      return ::write(fd, "", 0) == 0 ? Room::not_a_file : no_room();',
        "      return Room::not_a_file;",
    ),
    Mutant(
        "the file-size limit is not asked before room is set aside",
        "src/host/console_posix.cpp",
        "    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&",
        "    if (false && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&",
    ),
    Mutant(
        "where no room can be set aside, the lines held wait for a full buffer",
        "src/console.cpp",
        "      return drain() == 0 ? 0 : failure();",
        "      return 0;",
    ),
    Mutant(
        "a line that will not fit is begun where it is",
        "src/console.cpp",
        "    case host::Room::none:\n      return send_line_to_fallback(size, host::error_code);",
        "    case host::Room::none:\n      return 0;",
    ),
    Mutant(
        "room set aside behind nothing that is held",
        "src/console.cpp",
        "  return streams_.set_aside_room(fd_, static_cast<std::int64_t>(used_),",
        "  return streams_.set_aside_room(fd_, 0,",
    ),
    # What the read-ahead and the report-file guard compare, and how a worker that cannot be had
    # and a deletion are made.
    Mutant(
        "a directory read ahead is checked by its inode alone",
        "src/fstree/ftw.cpp",
        "named.dev == held.dev && named.ino == held.ino;",
        "named.ino == held.ino;",
    ),
    Mutant(
        "the report file is known by its inode alone",
        "src/cleaner.cpp",
        "    return status.dev == kept.dev && status.ino == kept.ino;",
        "    return status.ino == kept.ino;",
    ),
    Mutant(
        "a worker that cannot be started escapes from the walk",
        "src/fstree/readahead.cpp",
        "  } catch (const std::bad_alloc&) {\n  } catch (const std::system_error&) {\n  }",
        "  } catch (const std::bad_alloc&) {\n  }",
    ),
    Mutant(
        "a file is deleted by its whole path",
        "src/cleaner.cpp",
        "  if (files_.remove_at(entry.directory(), entry.entry_name()) == 0) {",
        "  if (files_.remove_at(-100 /* AT_FDCWD */, {entry.path()}) == 0) {",
    ),
    # A read-only file is made writable only where no other name of it would keep that mode, and
    # never through a link.
    Mutant(
        "a file with another name is made writable for the retry",
        "src/host/files_posix.cpp",
        "      if (st.st_nlink > 1) return fail(err::kAccess);\n",
        "",
    ),
    Mutant(
        "a mode change follows a link",
        "src/host/files_posix.cpp",
        "  const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);",
        "  const int fd = ::openat(dir, name, O_PATH | O_CLOEXEC);",
    ),
    # Once a deletion was tried, the file has its line; only one found gone before has none.
    Mutant(
        "a deletion answered no such file names nothing",
        "src/host/files_posix.cpp",
        "return ::unlinkat(dir, entry.stored, 0) == 0 || errno == ENOENT ? 0 : fail_with_errno();",
        "return ::unlinkat(dir, entry.stored, 0) == 0 ? 0 : fail_with_errno();",
    ),
    Mutant(
        "a file found gone by its status query is still deleted and named",
        "src/cleaner.cpp",
        "    if (entry.kind() != fstree::FTW_F) return 0;\n    if (is_kept(entry))",
        "    if (is_kept(entry))",
    ),
    Mutant(
        "a file gone after its refused deletion gets no line",
        "src/cleaner.cpp",
        '  if (entry.kind() != fstree::FTW_F) return report("Could not delete:\\t", entry);',
        "  if (entry.kind() != fstree::FTW_F) return 0;",
    ),
    Mutant(
        "a mode is put back by a name that a retry found gone",
        "src/cleaner.cpp",
        "  if (second_refusal != host::err::kNoEntry) {",
        "  {",
    ),
    Mutant(
        "the read-only retry never puts the mode back",
        "src/cleaner.cpp",
        "  files_.restore_attributes_at(entry.directory(), entry.entry_name(), previous);\n",
        "",
    ),
    # The preview changes nothing: its file system refuses each change without passing it on,
    # and the cleaning step names a file where a run would try it.
    Mutant(
        "the preview's file system passes a deletion on",
        "src/unchanging.cpp",
        "int FileSystem::remove_at(int /*dir*/, host::EntryName /*entry*/) {\n"
        "  return host::fail(host::err::kReadOnlyFileSystem);",
        "int FileSystem::remove_at(int dir, host::EntryName entry) {\n"
        "  return host_.remove_at(dir, entry);",
    ),
    Mutant(
        "the preview's file system passes a mode change on",
        "src/unchanging.cpp",
        "int FileSystem::make_writable_at(int /*dir*/, host::EntryName /*entry*/,\n"
        "                                 std::uint32_t& /*previous*/) {\n"
        "  return host::fail(host::err::kReadOnlyFileSystem);",
        "int FileSystem::make_writable_at(int dir, host::EntryName entry, std::uint32_t& previous) {\n"
        "  return host_.make_writable_at(dir, entry, previous);",
    ),
    Mutant(
        "the preview's file system passes a restored mode on",
        "src/unchanging.cpp",
        "int FileSystem::restore_attributes_at(int /*dir*/, host::EntryName /*entry*/,\n"
        "                                      std::uint32_t /*previous*/) {\n"
        "  return host::fail(host::err::kReadOnlyFileSystem);",
        "int FileSystem::restore_attributes_at(int dir, host::EntryName entry, std::uint32_t previous) {\n"
        "  return host_.restore_attributes_at(dir, entry, previous);",
    ),
    Mutant(
        "the preview goes on where a run tries a deletion",
        "src/cleaner.cpp",
        '  if (action_ == Action::name) return report("Would delete:  ", entry);\n',
        "",
    ),
    Mutant(
        "the preview names its own output file",
        "src/cleaner.cpp",
        '  if (is_kept(entry)) return report("Could not delete:\\t", entry);\n',
        '  if (action_ == Action::name) return report("Would delete:  ", entry);\n'
        '  if (is_kept(entry)) return report("Could not delete:\\t", entry);\n',
    ),
    Mutant(
        "the preview's messages name the run",
        "src/command.cpp",
        "  return walk_tree(unchanged, start_path, out, err, cleaner::Walker::Action::name, nullptr,\n"
        "                   kPreview);",
        "  return walk_tree(unchanged, start_path, out, err, cleaner::Walker::Action::name, nullptr,\n"
        "                   kRun);",
    ),
    # On a terminal, the characters that reorder text show as '?'.
    Mutant(
        "a right-to-left override reaches a terminal",
        "src/console.cpp",
        "(point >= 0x202A && point <= 0x202E)",
        "(point >= 0x202A && point <= 0x202D)",
    ),
    Mutant(
        "the arabic letter mark reaches a terminal",
        "src/console.cpp",
        "return point == 0x061C || point == 0x200E",
        "return point == 0x200E",
    ),
    Mutant(
        "the isolates reach a terminal",
        "src/console.cpp",
        " ||\n         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);",
        " ||\n         (point >= 0x202A && point <= 0x202E);",
    ),
    Mutant(
        "a console that takes characters gets the reordering ones",
        "src/console.cpp",
        "if (*path_text != host::TerminalText::other && byte >= 0x80) {",
        "if (*path_text == host::TerminalText::utf8 && byte >= 0x80) {",
    ),
    Mutant(
        "a code point decoded without its lead byte",
        "src/console.cpp",
        "char32_t point = static_cast<unsigned char>(text[at]) & kLeadBits[length];",
        "char32_t point = 0;",
    ),
    # Reading ahead: the frontier below directories the walk has yet to reach.
    Mutant(
        "a directory read ahead below another is not checked against it",
        "src/fstree/ftw.cpp",
        "    if (below.verified) continue;\n",
        "    if (below.verified || index > 1) continue;\n",
    ),
    Mutant(
        "the workers read the place the walk comes to last first",
        "src/fstree/readahead.cpp",
        "(best == nullptr || sooner(slot.place, best->place))",
        "(best == nullptr || sooner(best->place, slot.place))",
    ),
    Mutant(
        "the read-ahead holds more listings than its limit",
        "src/fstree/readahead.cpp",
        "      window_(limits.listings),\n"
        "      shared_(std::make_shared<Shared>(host, limits.listings)) {\n",
        "      window_(limits.listings + 8),\n"
        "      shared_(std::make_shared<Shared>(host, limits.listings + 8)) {\n",
    ),
    # Reading ahead on a cold disk: what the walk asks for in a round reaches the workers, and a
    # listing read is not given up to make room for a nearer directory.
    Mutant(
        "a listing already read gives its place to a directory the walk comes to sooner",
        "src/fstree/ftw.cpp",
        "if (i + 1 == frontier.requests.size() && (begun_too || read_ahead_->queued(request.ticket))) {",
        "if (i + 1 == frontier.requests.size()) {",
    ),
    Mutant(
        "the workers are not woken after a round of asking",
        "src/fstree/ftw.cpp",
        "  read_ahead_->wake();\n",
        "",
    ),
    # Deletions beside the walk: each runs relative to the directory the walk checked, lines come in
    # walk order with their room made behind those under way, nothing starts after a signal or a
    # failed line, hot deletions stay on the walking thread, and the walk gets its resources back.
    Mutant(
        "a deletion beside the walk uses the walk's own descriptor",
        "src/deletions.cpp",
        "  job->directory = files_.duplicate_directory(entry.directory());\n",
        "  job->directory = entry.directory();\n",
    ),
    Mutant(
        "a line is written before the deletions before it answered",
        "src/deletions.cpp",
        "  while (!queue_.empty() && queue_.front()->done) {",
        "  while (!queue_.empty()) {",
    ),
    Mutant(
        "a deletion starts after a signal",
        "src/deletions.cpp",
        "    const bool go = !line_not_written_ && signals_.caught_signal() == 0;",
        "    const bool go = !line_not_written_;",
    ),
    Mutant(
        "a deletion starts after a line could not be written",
        "src/deletions.cpp",
        "    const bool go = !line_not_written_ && signals_.caught_signal() == 0;",
        "    const bool go = signals_.caught_signal() == 0;",
    ),
    Mutant(
        "after a signal, lines of deletions done wait for the walking thread",
        "src/deletions.cpp",
        "    if (signals_.caught_signal() != 0 && out_.every_thread_gives_up_after_signal()) write_ready();\n",
        "",
    ),
    Mutant(
        "the signal watch writes out no line of a deletion beside the walk",
        "src/command.cpp",
        "      walker.write_out();\n",
        "",
    ),
    Mutant(
        "a line's room is made without the lines under way",
        "src/cleaner.cpp",
        "  const int room = out_.make_room({kNotDeletedPrefix, shown, \"\\n\"}, deletions_->ahead());",
        "  const int room = out_.make_room({kNotDeletedPrefix, shown, \"\\n\"}, 0);",
    ),
    Mutant(
        "a line that does not fit behind those under way fails the stream",
        "src/console.cpp",
        "      if (ahead > 0) return kNotBehind;\n      return send_line_to_fallback(size, host::error_code);",
        "      return send_line_to_fallback(size, host::error_code);",
    ),
    Mutant(
        "deletions go beside the walk where they do not wait",
        "src/cleaner.cpp",
        "  return in_flight_ == InFlight::always || deletions_->slow();",
        "  return true;",
    ),
    Mutant(
        "deletions go beside the walk where only a write tells the report's room",
        "src/cleaner.cpp",
        "  if (room == 0 && !out_.room_told_by_writes()) {",
        "  if (room == 0) {",
    ),
    Mutant(
        "a deletion beside the walk skips the report guard",
        "src/cleaner.cpp",
        "    if (is_kept(entry)) return Line::not_deleted;\n",
        "",
    ),
    Mutant(
        "the walk short of descriptors does not take back those of the deletions",
        "src/fstree/ftw.cpp",
        "  if (options_.give_back && options_.give_back()) let_go = true;\n",
        "",
    ),
    Mutant(
        "the command does not let the walk take back the deletions' resources",
        "src/command.cpp",
        "  options.give_back = [&walker] { return walker.give_back(); };\n",
        "",
    ),
    # The read-ahead's check that a directory is still where it was: the lookup of its name, never
    # through a link, against the same device numbers as every status query.
    Mutant(
        "the identity of a name follows a link",
        "src/host/files_posix.cpp",
        "    return identity(dir, entry.stored, AT_SYMLINK_NOFOLLOW, out);",
        "    return identity(dir, entry.stored, 0, out);",
    ),
    Mutant(
        "the identity's device is its major number alone",
        "src/host/files_posix.cpp",
        "    out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);",
        "    out.dev = stx.stx_dev_major;",
    ),
    Mutant(
        "a deletion slowed only as every system call is counts as waiting",
        "src/deletions.cpp",
        "  const int now = took >= std::max(waits_after_, close_ * kCloses) ? kWhole : 0;",
        "  const int now = took >= waits_after_ ? kWhole : 0;",
    ),
]
