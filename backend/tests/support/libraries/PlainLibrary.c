/* A small library for the tests of opening libraries at run time: a function and a variable to find by
 * name, and a library-local symbol to prove that what is not exported stays hidden. */
#define EXPORTED __attribute__((visibility("default")))
#define HIDDEN __attribute__((visibility("hidden")))

EXPORTED int vantorel_test_answer(void) { return 42; }
EXPORTED int vantorel_test_counter = 7;
HIDDEN int vantorel_test_hidden(void) { return 1; }
