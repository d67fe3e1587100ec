/* The one entry point -fsanitize-coverage=inline-8bit-counters calls (at
   start-up, with the counter section); the counters themselves are updated
   inline. Compiled without instrumentation. */
void __sanitizer_cov_8bit_counters_init(char* start, char* end) {
  (void)start;
  (void)end;
}
