#include "password.h"

#include <argon2.h>
#include <sys/mman.h>

#include <charconv>
#include <semaphore>
#include <vector>

#include "crypto/primitives.h"

namespace nv::registrar {
namespace {

// 19 MiB, two passes, one lane: a common interactive-login choice that keeps
// a busy registrar's memory bounded together with the semaphore below.
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
// What a stored hash may ask for at most (2 GiB): a damaged record must not
// make one check take the machine's memory.
constexpr uint32_t kMaxMemoryKiB = 2u << 20;

std::counting_semaphore<4>& HashSlots() {
  static std::counting_semaphore<4> slots(4);
  return slots;
}

struct Slot {
  Slot() { HashSlots().acquire(); }
  ~Slot() { HashSlots().release(); }
};

// A hash's working memory is mapped for it and unmapped after it. From the
// C heap, blocks this large end up kept by whichever thread's arena served
// them (glibc raises its mapping threshold after the first such free), and a
// burst of checks on many connection threads would leave hundreds of MiB
// resident long after it is over.
void MapBlocks(uint8_t** memory, size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *memory = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);  // null: argon2 reports the failure
}
int MapBlocksCallback(uint8_t** memory, size_t bytes) {
  MapBlocks(memory, bytes);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void UnmapBlocks(uint8_t* memory, size_t bytes) { ::munmap(memory, bytes); }

// The parts of an encoded hash: "$argon2id$v=19$m=M,t=T,p=P$SALT$HASH",
// salt and hash in standard Base64 without padding.
struct Encoded {
  uint32_t version = ARGON2_VERSION_13;
  uint32_t m = 0, t = 0, p = 0;
  crypto::Bytes salt, hash;
};

bool Number(std::string_view s, uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

std::optional<Encoded> Parse(std::string_view e) {
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= e.size();) {
    size_t next = e.find('$', at);
    if (next == std::string_view::npos) next = e.size();
    parts.push_back(e.substr(at, next - at));
    at = next + 1;
  }
  // "", "argon2id", ["v=19",] "m=..,t=..,p=..", salt, hash
  if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
  if (!parts[0].empty() || parts[1] != "argon2id") return std::nullopt;
  Encoded out;
  size_t i = 2;
  if (parts.size() == 6) {
    if (!parts[i].starts_with("v=") || !Number(parts[i].substr(2), out.version)) return std::nullopt;
    ++i;
  } else {
    out.version = ARGON2_VERSION_10;  // the form before versions were written
  }
  std::string_view params = parts[i++];
  for (auto [key, field] : {std::pair{"m=", &out.m}, std::pair{"t=", &out.t}, std::pair{"p=", &out.p}}) {
    if (!params.starts_with(key)) return std::nullopt;
    params.remove_prefix(2);
    size_t comma = params.find(',');
    if (!Number(params.substr(0, comma), *field)) return std::nullopt;
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
  }
  if (!params.empty() || out.m > kMaxMemoryKiB) return std::nullopt;
  auto salt = crypto::Base64Decode(parts[i++], crypto::Base64::kStdRaw);
  auto hash = crypto::Base64Decode(parts[i], crypto::Base64::kStdRaw);
  if (!salt || !hash || hash->empty()) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

argon2_context Context(std::string_view password, std::span<const uint8_t> salt, std::span<uint8_t> out,
                       uint32_t t, uint32_t m, uint32_t p, uint32_t version) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;  // the connection's own thread; parallel checks are bounded above
  ctx.version = version;
  ctx.allocate_cbk = MapBlocksCallback;
  ctx.free_cbk = UnmapBlocks;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the password belongs to the caller
  return ctx;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > UINT32_MAX) return Fail(Error("argon2id: password too long"));
  auto salt = TRY(crypto::RandomBytes(kSaltLen));
  crypto::Bytes hash(kHashLen);
  auto ctx = Context(password, salt, hash, kTimeCost, kMemoryKiB, kLanes, ARGON2_VERSION_13);
  int rc;
  {
    Slot slot;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc != ARGON2_OK) return Fail(Errorf("argon2id: {}", argon2_error_message(rc)));
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<uint32_t>(ARGON2_VERSION_13), kMemoryKiB,
                     kTimeCost, kLanes, crypto::Base64Encode(salt, crypto::Base64::kStdRaw),
                     crypto::Base64Encode(hash, crypto::Base64::kStdRaw));
}

bool VerifyPassword(const std::string& encoded, std::string_view password) {
  auto e = Parse(encoded);
  if (!e || password.size() > UINT32_MAX) return false;
  crypto::Bytes computed(e->hash.size());
  auto ctx = Context(password, e->salt, computed, e->t, e->m, e->p, e->version);
  Slot slot;
  // Compares in constant time.
  return argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(e->hash.data()), Argon2_id) == ARGON2_OK;
}

void BurnPasswordTime(std::string_view password) {
  static const std::string dummy = [] {
    auto h = HashPassword("not a password of anyone");
    return h ? *h : std::string();
  }();
  (void)VerifyPassword(dummy, password);
}

}  // namespace nv::registrar
