/* Depends on the library beside it, found through its search path "$ORIGIN"; hands out that library's
 * counter, so that a test tells whose copy of the dependency it runs on. */
extern int vantorel_test_beside_counter;
__attribute__((visibility("default"))) int* vantorel_test_needs_beside(void) { return &vantorel_test_beside_counter; }
