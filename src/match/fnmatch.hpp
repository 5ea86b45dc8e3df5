// Wildcard matching of file names against the masks of scratch files, in the OS/2 manner.
//
// Both texts are NUL-terminated bytes, compared as they are: no case folding, no locale, bytes
// 0x80-0xFF, blanks and punctuation are ordinary. Nothing is allocated, copied or printed, and
// there is no length limit other than the terminators.
//
// In the mask:
//   *   any run of bytes, none included; a run of `*` is the same as one. It crosses `.`.
//   ?   one byte, but never a `.`: where the name is at a `.` or at its end, `?` stands for
//   nothing.
//       Where a byte can be taken it is taken, so "a??" matches "a", "ab" and "abc", not "abcd".
//   .   a `.` of the name; in a name that has no `.` at all it also stands for the missing
//       extension at the name's end, so "*." matches "abc" and "~*.*" matches "~abc".
//   Every other byte stands for itself only. `[`, `]` and `~` are plain bytes: there are no
//   brackets and no escapes.
//
// Whether the name has a `.` is decided once for the whole name, so ".tmp" and "a." count as
// having one, and "*.tmp" does not match "a.b" by taking the `.` for a missing extension.
//
// Path separators `/` and `\`, and the drive mark `:`, are never swallowed by `*` or `?`: a `*`
// stops in front of them and a `?` stands for nothing there. In the mask, `/` and `\` each match
// either separator and `:` matches only `:`. A name holding one of the three therefore matches
// only a mask that names it at that place, and never one of the program's plain masks such as
// "*.tmp", so a path that reaches the matcher by mistake cannot select a file. The `.` rules
// above look at the whole name, not at each part of a path.
#pragma once

namespace match {

// The only style the program uses. Other flag values get the same rules, so a caller that passes
// 0 is not silently switched to a different reading.
inline constexpr int kOs2Style = 1;

// Returns 0 when `name` matches `mask`, 1 when it does not; there is no error result.
int fnmatch(const char* mask, const char* name, int flags);

}  // namespace match
