/*
 * Runs the shared decoding suite over StorageRecords, under the test prefix Storage.
 */
#include "libs/records/tests/decode_table.hpp"
#include "libs/records/tests/record_list.hpp"

namespace corvane::records::test_support {
INSTANTIATE_TYPED_TEST_SUITE_P(Storage, RecordDecoding, StorageRecords);
}  // namespace corvane::records::test_support
