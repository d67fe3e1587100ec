/*
 * Checks the three kinds of error object, static message, run-time message and driver error, for
 * layout, formatting, type lookup and exact release of memory. The replaced global allocator notes
 * blocks in the map behind g_live while g_recording is set, and the ErrorObjectTest fixture
 * supplies that map and switches recording on around each test body. Static messages have tests of
 * their own; the two run-time kinds share the ErrorKindTest bodies, driven by the rows of
 * kind_cases(). The last tests cover the message's text buffer, the driver status and the
 * OwnedError wrapper. Tests read live_ between steps, so a temporary that still holds heap memory
 * at that point would change the counts.
 */
#include "plugin/src/error_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

// This executable's global allocator records live blocks, so that the
// tests can see what each operation allocates and frees.
namespace {
// Holds the request as made, not as rounded up for posix_memalign: a 4-byte payload aligned to 4
// is recorded as 4 and 4, which the tests compare with the formatting table.
struct Block {
  size_t size;
  size_t align;
};
bool g_recording = false;
std::map<void*, Block>* g_live = nullptr;

// Serves both forms of operator new. Alignments below pointer size are raised because
// posix_memalign refuses them, and size 0 becomes 1 so that the block has its own address.
void* record_alloc(size_t size, size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  if (g_recording) {
    g_recording = false;  // the map's own nodes are not recorded
    (*g_live)[p] = Block{size, align};
    g_recording = true;
  }
  return p;
}
void record_free(void* p) {
  if (p == nullptr) return;
  // The flag is dropped around the erase because the map frees its node through operator delete,
  // which leads back here. Blocks from before recording started are absent from the map, and
  // erasing them changes nothing.
  if (g_recording) {
    g_recording = false;
    g_live->erase(p);
    g_recording = true;
  }
  std::free(p);
}
}  // namespace

// The standard library's default array forms of new and delete forward to these, so they are
// recorded too. Delete discards the size and alignment it receives, so a wrong value there goes
// unnoticed unless a test compares it with the recorded Block.
void* operator new(size_t size) { return record_alloc(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new(size_t size, std::align_val_t a) { return record_alloc(size, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { record_free(p); }
void operator delete(void* p, size_t) noexcept { record_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { record_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { record_free(p); }

namespace zor::plugin {
namespace {

// Works for display and debug alike, since both take a payload, a sink and a context. A result too
// long for the string's inline buffer takes a recorded block, which is gone again once the
// temporary dies at the end of the expectation.
std::string collect(void (*format)(const void*, abi::TextSink, void*), const void* payload) {
  std::string out;
  format(payload, [](void* ctx, const char* bytes, size_t n) { static_cast<std::string*>(ctx)->append(bytes, n); },
         &out);
  return out;
}

constexpr std::string_view kMessage = "This algorithm is no longer compatible.";

class ErrorObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    // The map must be in place before the flag goes up, since the next allocation writes through
    // g_live; TearDown undoes the two in the opposite order.
    g_live = &live_;
    g_recording = true;
  }
  void TearDown() override {
    g_recording = false;
    g_live = nullptr;
  }
  // Each test gets a new fixture and so starts with an empty map. It is destroyed after TearDown,
  // when its own node deletions are no longer recorded.
  std::map<void*, Block> live_;
};

TEST_F(ErrorObjectTest, RecordHoldsTheStaticTextAndNoStackTrace) {
  abi::ErrorObject* e = make_static_error(kMessage);
  ASSERT_EQ(live_.size(), 1u);
  EXPECT_EQ(live_.begin()->first, e);
  // The payload starts at byte 56, after the table pointer and the stack trace; the text's pointer
  // and length add 16, giving 72.
  EXPECT_EQ(live_.begin()->second.size, 72u);
  EXPECT_EQ(e->ops, &kStaticErrorOps);
  EXPECT_EQ(e->payload.bytes, kMessage.data()) << "the text must not be copied";
  EXPECT_EQ(e->payload.length, 39u);
  const abi::StackTrace none{};
  EXPECT_EQ(std::memcmp(&e->stack_trace, &none, sizeof none), 0);
  e->ops->release(e);
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, AsErrorDisplaysTheTextAndDebugQuotesIt) {
  abi::ErrorObject* e = make_static_error("say \"hi\"\n");
  const abi::DynError view = e->ops->as_error(e);
  EXPECT_EQ(view.payload, &e->payload);
  EXPECT_EQ(collect(view.table->display, view.payload), "say \"hi\"\n");
  // Debug adds the outer quotes and escapes the inner ones and the line feed, so the 9 bytes of
  // text become 14.
  EXPECT_EQ(collect(view.table->debug, view.payload), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(live_.size(), 1u) << "a view allocates nothing";
  e->ops->release(e);
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, IntoBoxedErrorMovesThePayloadAndFreesTheRecord) {
  abi::ErrorObject* e = make_static_error(kMessage);
  const abi::DynError boxed = e->ops->into_boxed_error(e);
  ASSERT_EQ(live_.size(), 1u);
  EXPECT_EQ(live_.count(e), 0u) << "the record is freed";
  // at() throws if the payload is not the start of a live block, which also shows that it no
  // longer sits inside the freed record.
  const Block block = live_.at(boxed.payload);
  EXPECT_EQ(block.size, boxed.table->size);
  EXPECT_EQ(block.align, boxed.table->align);
  EXPECT_EQ(boxed.table->size, sizeof(abi::StaticMessage));
  EXPECT_EQ(collect(boxed.table->display, boxed.payload), kMessage);
  // The holder drops the payload in place, then frees it by size and alignment.
  boxed.table->drop(boxed.payload);
  ::operator delete(boxed.payload, boxed.table->size, std::align_val_t(boxed.table->align));
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, PayloadByTypeAnswersOnlyForItsOwnType) {
  abi::ErrorObject* e = make_static_error(kMessage);
  EXPECT_EQ(e->ops->payload_by_type(e, kStaticMessageTypeId), &e->payload);
  // The first two ids share one half with the real one and the third swaps the halves, so both
  // halves must be compared, each in its place.
  for (const abi::TypeId128 other : {abi::TypeId128{kStaticMessageTypeId.low, ~kStaticMessageTypeId.high},
                                     abi::TypeId128{~kStaticMessageTypeId.low, kStaticMessageTypeId.high},
                                     abi::TypeId128{kStaticMessageTypeId.high, kStaticMessageTypeId.low},
                                     abi::TypeId128{0, 0}}) {
    EXPECT_EQ(e->ops->payload_by_type(e, other), nullptr) << std::hex << other.low << " " << other.high;
  }
  e->ops->release(e);
}

TEST_F(ErrorObjectTest, ReleaseKeepPayloadFreesOnlyTheRecord) {
  abi::ErrorObject* e = make_static_error(kMessage);
  // The reader takes the payload out first, as into_boxed_error's callers do.
  const abi::StaticMessage taken = *static_cast<abi::StaticMessage*>(e->ops->payload_by_type(e, kStaticMessageTypeId));
  e->ops->release_keep_payload(e);
  EXPECT_TRUE(live_.empty());
  // The record is gone by now, but the copied payload still points at the literal behind kMessage,
  // which outlives it.
  EXPECT_EQ(std::string_view(taken.bytes, taken.length), kMessage);
}

// ---- Payload kinds made at run time -------------------------------------

// One row per kind of error object built at run time.
struct KindCase {
  const char* name;
  // A function rather than a finished record, so that the allocation happens inside the test body,
  // while recording is on.
  abi::ErrorObject* (*make)();
  const abi::ErrorOps* ops;
  const abi::ErrorFormatTable* format;
  abi::TypeId128 type;
  // Payload offset 56 plus payload size, rounded up to the record's alignment of 8: 56 + 24 = 80
  // for a message, 56 + 4 = 60 and so 64 for a driver error.
  size_t record_size;
  size_t payload_size;
  size_t payload_align;
  std::string display;
  std::string debug;
  // Heap blocks the record holds besides itself (the message's text).
  size_t extra_blocks;
};

std::string out_of_fuel_text() { return gantry::DriverError(gantry::ZOR_ERROR_OUT_OF_FUEL).display(); }

// The display form of the out-of-fuel status is answered without the
// driver, so these rows need no GPU library.
std::vector<KindCase> kind_cases() {
  // GoogleTest evaluates these rows before it runs a test, so their strings are not recorded. The
  // empty message expects 0 extra blocks because no text buffer is allocated for capacity 0, and
  // the driver error's debug form equals its display form.
  return {
      {"message", [] { return make_message_error("Unknown error code: 4294967295"); }, &kMessageErrorOps,
       &kMessageFormat, kMessageTypeId, 80, 24, 8, "Unknown error code: 4294967295",
       "\"Unknown error code: 4294967295\"", 1},
      {"message_with_quotes", [] { return make_message_error("a \"b\"\n"); }, &kMessageErrorOps, &kMessageFormat,
       kMessageTypeId, 80, 24, 8, "a \"b\"\n", "\"a \\\"b\\\"\\n\"", 1},
      {"empty_message", [] { return make_message_error(""); }, &kMessageErrorOps, &kMessageFormat, kMessageTypeId, 80,
       24, 8, "", "\"\"", 0},
      {"driver_error", [] { return make_driver_error(gantry::DriverError(gantry::ZOR_ERROR_OUT_OF_FUEL)); },
       &kDriverErrorOps, &kDriverErrorFormat, kDriverErrorTypeId, 64, 4, 4, out_of_fuel_text(), out_of_fuel_text(),
       0},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const KindCase& k, std::ostream* out) { *out << k.name; }

// Inherits SetUp and TearDown, so each row runs with its own map and with recording on.
class ErrorKindTest : public ErrorObjectTest, public testing::WithParamInterface<KindCase> {};

TEST_P(ErrorKindTest, RecordHasItsOwnTableAndSizeAndNoStackTrace) {
  const KindCase& k = GetParam();
  abi::ErrorObject* e = k.make();
  ASSERT_EQ(live_.count(e), 1u);
  EXPECT_EQ(live_.at(e).size, k.record_size);
  // The record itself plus what its payload owns: 2 blocks for a non-empty message, 1 for an empty
  // message or a driver error.
  EXPECT_EQ(live_.size(), 1 + k.extra_blocks);
  EXPECT_EQ(e->ops, k.ops);
  const abi::StackTrace none{};
  EXPECT_EQ(std::memcmp(&e->stack_trace, &none, sizeof none), 0);
  e->ops->release(e);
  EXPECT_TRUE(live_.empty()) << "release frees the record and everything its payload holds";
}

TEST_P(ErrorKindTest, AsErrorDisplaysAndDebugsThePayloadInPlace) {
  const KindCase& k = GetParam();
  abi::ErrorObject* e = k.make();
  // Taken before as_error, so that the later comparison holds for rows with and without a text
  // buffer.
  const size_t blocks = live_.size();
  const abi::DynError view = e->ops->as_error(e);
  EXPECT_EQ(view.payload, reinterpret_cast<char*>(e) + 56) << "the payload follows the stack trace";
  EXPECT_EQ(view.table, k.format);
  EXPECT_EQ(collect(view.table->display, view.payload), k.display);
  EXPECT_EQ(collect(view.table->debug, view.payload), k.debug);
  EXPECT_EQ(live_.size(), blocks) << "a view allocates nothing";
  e->ops->release(e);
  EXPECT_TRUE(live_.empty());
}

TEST_P(ErrorKindTest, IntoBoxedErrorMovesThePayloadOutAndTheHolderFreesIt) {
  const KindCase& k = GetParam();
  abi::ErrorObject* e = k.make();
  const abi::DynError boxed = e->ops->into_boxed_error(e);
  EXPECT_EQ(live_.count(e), 0u) << "the record is freed";
  ASSERT_EQ(live_.count(boxed.payload), 1u);
  // The record's block is replaced by one for the payload, while a message's text buffer stays
  // where it is and changes owner, so the total equals that before the call.
  EXPECT_EQ(live_.size(), 1 + k.extra_blocks) << "the payload's own blocks move with it";
  EXPECT_EQ(boxed.table, k.format);
  EXPECT_EQ(boxed.table->size, k.payload_size);
  EXPECT_EQ(boxed.table->align, k.payload_align);
  const Block block = live_.at(boxed.payload);
  EXPECT_EQ(block.size, boxed.table->size);
  EXPECT_EQ(block.align, boxed.table->align);
  EXPECT_EQ(collect(boxed.table->display, boxed.payload), k.display);
  // Drop comes first because it needs the payload's fields to find the text buffer; it leaves the
  // payload's own block for the sized delete that follows.
  boxed.table->drop(boxed.payload);
  ::operator delete(boxed.payload, boxed.table->size, std::align_val_t(boxed.table->align));
  EXPECT_TRUE(live_.empty());
}

TEST_P(ErrorKindTest, PayloadByTypeAnswersOnlyForItsOwnKind) {
  const KindCase& k = GetParam();
  abi::ErrorObject* e = k.make();
  EXPECT_EQ(e->ops->payload_by_type(e, k.type), reinterpret_cast<char*>(e) + 56);
  for (const abi::TypeId128 other : {kStaticMessageTypeId, kMessageTypeId, kDriverErrorTypeId,
                                     abi::TypeId128{k.type.low, ~k.type.high}, abi::TypeId128{0, 0}}) {
    // The list names all three kinds, so the row's own id has to be skipped; the other two must be
    // refused along with the half-matching and the zero id.
    if (other.low == k.type.low && other.high == k.type.high) continue;
    EXPECT_EQ(e->ops->payload_by_type(e, other), nullptr) << std::hex << other.low << " " << other.high;
  }
  e->ops->release(e);
}

TEST_P(ErrorKindTest, ReleaseKeepPayloadLeavesThePayloadToItsReader) {
  const KindCase& k = GetParam();
  abi::ErrorObject* e = k.make();
  // The reader moves the payload out first, then frees the record alone.
  alignas(8) unsigned char taken[24];
  // A bytewise move: the buffer holds 24 bytes, the largest payload_size among the rows. From here
  // the copy owns the text, so the record must go through release_keep_payload; release would free
  // the text as well, and the drop below would free it a second time.
  std::memcpy(taken, e->ops->payload_by_type(e, k.type), k.payload_size);
  e->ops->release_keep_payload(e);
  EXPECT_EQ(live_.size(), k.extra_blocks) << "only the record is freed";
  EXPECT_EQ(collect(k.format->display, taken), k.display);
  // The payload sits on the stack here, so it is dropped without a matching operator delete.
  k.format->drop(taken);
  EXPECT_TRUE(live_.empty());
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ErrorKindTest, testing::ValuesIn(kind_cases()),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST_F(ErrorObjectTest, MessageErrorOwnsACopyOfItsText) {
  abi::ErrorObject* e = nullptr;
  {
    // The inner scope ends the source string's life before the record is read. Overwriting it with
    // 'x' first would expose a record that still pointed into its buffer.
    std::string text = "Invalid number of indexes. Expected: 10, Actual: 9";
    e = make_message_error(text);
    text.assign(text.size(), 'x');
  }
  const auto* payload = static_cast<const MessagePayload*>(e->ops->payload_by_type(e, kMessageTypeId));
  ASSERT_NE(payload, nullptr);
  // The text is 50 bytes long and the buffer is sized to fit it exactly, with no room for a
  // terminating zero.
  EXPECT_EQ(payload->capacity, 50u);
  EXPECT_EQ(payload->length, 50u);
  ASSERT_EQ(live_.count(payload->bytes), 1u) << "the text lives in a buffer of its own";
  EXPECT_EQ(live_.at(payload->bytes).size, payload->capacity);
  EXPECT_EQ(std::string_view(payload->bytes, payload->length), "Invalid number of indexes. Expected: 10, Actual: 9");
  e->ops->release(e);
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, DriverErrorCarriesItsStatus) {
  // Each status must come back unchanged through payload_by_type, and each record is released
  // within its own pass, so live_ is empty after the loop.
  for (uint32_t status : {1u, 2u, 201u, gantry::ZOR_ERROR_OUT_OF_FUEL}) {
    abi::ErrorObject* e = make_driver_error(gantry::DriverError(status));
    const auto* payload = static_cast<const gantry::DriverError*>(e->ops->payload_by_type(e, kDriverErrorTypeId));
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->status(), status);
    e->ops->release(e);
  }
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, OwnedErrorDisplaysAndReleasesOnceWhateverTheKind) {
  {
    OwnedError none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.display(), "");
  }
  {
    OwnedError a(make_message_error("first"));
    OwnedError b(make_static_error("Invalid index in solution"));
    EXPECT_EQ(a.display(), "first");
    EXPECT_EQ(b.display(), "Invalid index in solution");
    // Move assignment frees the record a held, text buffer included, then takes b's and leaves b
    // null. One block remains, the static record, which has no text buffer.
    a = std::move(b);  // releases "first"
    EXPECT_FALSE(b);
    EXPECT_EQ(a.display(), "Invalid index in solution");
    EXPECT_EQ(live_.size(), 1u);
    OwnedError c(make_driver_error(gantry::DriverError(gantry::ZOR_ERROR_OUT_OF_FUEL)));
    EXPECT_EQ(c.display(), out_of_fuel_text());
    // Brings the count back to 1; the destructor later finds a null pointer and has nothing to
    // release.
    c.reset();
    EXPECT_FALSE(c);
    EXPECT_EQ(live_.size(), 1u);
  }
  EXPECT_TRUE(live_.empty()) << "destructors release what is left";
  OwnedError d(make_message_error("handed over"));
  // After release() the wrapper holds null, so its destructor does nothing and the caller must
  // free the record through its table, as is done below.
  abi::ErrorObject* raw = d.release();
  EXPECT_FALSE(d);
  EXPECT_EQ(live_.count(raw), 1u) << "release() hands the record over without freeing it";
  raw->ops->release(raw);
  EXPECT_TRUE(live_.empty());
}


}  // namespace
}  // namespace zor::plugin
