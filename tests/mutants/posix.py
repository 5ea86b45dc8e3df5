# Plausible bugs in what carries the promises of the POSIX host and the parts above it: each must
# make a test fail (tests/mutants/run posix).
MUTANTS = [
    Mutant(
        "the read-only retry never puts the mode back",
        "src/cleaner.cpp",
        "  files_.restore_attributes_at(entry.directory(), entry.entry_name(), previous);\n",
        "",
    ),
]
