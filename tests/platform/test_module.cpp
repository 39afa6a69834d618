// SPDX-License-Identifier: MIT
// A minimal shared library for the loader tests.
extern "C" __attribute__((visibility("default"))) int plat_test_answer() {
    return 42;
}
