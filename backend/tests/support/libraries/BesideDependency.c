/* Lies beside the library that needs it, which finds it through its own folder ($ORIGIN) alone. */
__attribute__((visibility("default"))) int vantorel_test_beside_counter = 11;
