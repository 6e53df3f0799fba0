/* Built beside the library that needs it, but where the loader does not look: that library then opens
 * like one whose dependency was never installed. */
__attribute__((visibility("default"))) int vantorel_test_unreachable_value(void) { return 5; }
