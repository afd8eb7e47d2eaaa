// SPDX-License-Identifier: Apache-2.0
// The target that precompiles GoogleTest's and GoogleMock's headers for every
// test binary (morvane_test_headers in tests/CMakeLists.txt) needs a source of
// its own; the header is all it makes.
