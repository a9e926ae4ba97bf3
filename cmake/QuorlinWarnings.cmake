# Warnings every target of ours gets.
add_library(quorlin_warnings INTERFACE)
target_compile_options(quorlin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
