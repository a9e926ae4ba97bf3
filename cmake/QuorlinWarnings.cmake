# Warnings every target of ours gets.
add_library(quorlin_warnings INTERFACE)
target_compile_options(quorlin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  # GCC 12 reports members of a std::optional as maybe used uninitialized where the optional is
  # empty and never read, depending on what the optimiser inlines (the -O1 build of the suite
  # does). Clang's flow-based -Wuninitialized, in the sanitizer build, still checks our code.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
