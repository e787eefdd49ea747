// Test-side helpers shared by tests, benchmarks and fuzzers.
