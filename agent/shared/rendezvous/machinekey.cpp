#include "rendezvous/machinekey.h"

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/fd.h"
#include "base/errors.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// The first PEM block of `text`: its type and the whole block.
struct PemBlock {
  std::string type;
  std::string_view block;
};
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  auto b = text.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  auto type_end = text.find("-----", b + kBegin.size());
  if (type_end == std::string_view::npos) return std::nullopt;
  std::string type(text.substr(b + kBegin.size(), type_end - b - kBegin.size()));
  if (type.find('\n') != std::string::npos) return std::nullopt;
  std::string end_marker = "-----END " + type + "-----";
  auto e = text.find(end_marker, type_end);
  if (e == std::string_view::npos) return std::nullopt;
  return PemBlock{type, text.substr(b, e + end_marker.size() - b)};
}

}  // namespace

Result<MachineKey> MachineKey::FromPem(std::string_view pem) {
  auto info = TRY(InspectPrivateKey(pem));
  if (info.algorithm != KeyAlgorithm::kEd25519) return Fail(Error("not an Ed25519 key"));
  MachineKey m;
  m.pem_ = std::move(info.pkcs8_pem);
  m.public_key_ = std::move(info.public_key);
  return m;
}

std::string MachineKeyPath(std::string_view config_path) {
  return (fs::path(config_path).parent_path() / "machine.key").string();
}

Result<MachineKey> LoadMachineKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT) return Fail(kErrNotEnrolled);
    return Fail(Wrapf(Error::FromErrno(e, "open " + path), "reading machine key: {}"));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Wrapf(Error::FromErrno(errno, "read " + path), "reading machine key: {}"));
  std::string text = ss.str();
  crypto::SecretBytes wipe_text(crypto::Bytes(text.begin(), text.end()));
  crypto::Wipe(text.data(), text.size());

  std::string_view view(reinterpret_cast<const char*>(wipe_text.data()), wipe_text.size());
  auto block = FirstPemBlock(view);
  if (!block || block->type != "PRIVATE KEY")
    return Fail(Errorf("machine key {}: no PEM \"PRIVATE KEY\" block", path));
  return TRY_CTX(MachineKey::FromPem(block->block), "machine key {}: {}", path);
}

Result<void> SaveMachineKey(const std::string& path, const MachineKey& key) {
  if (key.pem().empty()) return Fail(Error("empty machine key"));
  auto dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(Wrapf(Error(ec.message()), "creating config directory: {}"));
    ::chmod(dir.c_str(), 0700);
  }
  TRY_CTX(WriteFileAtomic(path, key.pem(), 0600), "writing machine key: {}");
  return {};
}

Result<MachineKey> NewMachineKey() {
  auto pem = TRY_CTX(GeneratePrivateKey(KeyAlgorithm::kEd25519), "generating machine key: {}");
  return MachineKey::FromPem(pem.view());
}

bool MachineEnrolled(const std::string& path) { return LoadMachineKey(path).has_value(); }

Result<TlsCredential> MachineCert(const MachineKey& key) {
  return SelfSignedCert(key.pem(), SelfSignedOptions{.common_name = "nuvela-machine"});
}

}  // namespace nv
