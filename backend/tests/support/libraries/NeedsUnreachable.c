/* Depends on the unreachable library (a call keeps the linker from dropping the dependency). */
int vantorel_test_unreachable_value(void);
__attribute__((visibility("default"))) int vantorel_test_needs_unreachable(void) {
    return vantorel_test_unreachable_value();
}
