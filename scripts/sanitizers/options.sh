# shellcheck shell=bash
# The sanitizer runtimes' options of scripts/sanitize.sh, which sources this file (so do the tests
# that check them): every run adds its own to these.
#
# A report ends the process with a failing status; oversized allocations fail as they would
# without the sanitizer (malloc returns null, OpenCV raises) instead of being reported.
#
# intercept_tls_get_addr=0: GCC 12's runtime watches __tls_get_addr to learn where the dynamic TLS
# of a library loaded by dlopen lies (the module's thread_local data), and takes a block whose
# address is 16 bytes past a page boundary for the header glibc before 2.25 put there: it reads
# the two words before the block as its address and size, and LeakSanitizer's tracer then dies
# scanning that range at exit ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal
# error"), or not, by where the heap happens to place the block. Without the interception nothing
# is lost: since glibc 2.25 dynamic TLS blocks are heap blocks, reached through the thread's vector
# of them like any other, and a leak is still reported (tests/python/test_scripts.py shows both).
asan_common=halt_on_error=1:allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1
asan_common=$asan_common:intercept_tls_get_addr=0
ubsan_common=print_stacktrace=1:halt_on_error=1
