// The machine key: the Ed25519 key by which the registrar knows this machine.
//
// It lives in "machine.key" beside the configuration file, one PEM block of
// type "PRIVATE KEY" holding the PKCS #8 encoding, mode 0600. It is written
// only after the registrar accepted it during enrollment. Every registrar
// connection presents a self-signed certificate of it, built in memory by
// `MachineCert` and never stored.
//
//   auto key = TRY(LoadMachineKey(MachineKeyPath(config_path)));
//   auto cred = TRY(MachineCert(key));   // TLS client certificate + key
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "crypto/cert.h"
#include "crypto/primitives.h"
#include "base/error.h"

namespace nv {

// An Ed25519 private key, held as its PKCS #8 PEM text (wiped on release).
class MachineKey {
 public:
  MachineKey() = default;
  // The PKCS #8 PEM block ("-----BEGIN PRIVATE KEY-----" ...).
  std::string_view pem() const {
    return {reinterpret_cast<const char*>(pem_.data()), pem_.size()};
  }
  // The raw 32-byte Ed25519 public key.
  const crypto::Bytes& public_key() const { return public_key_; }

  // Parses a PKCS #8 PEM text; fails unless it holds an Ed25519 key.
  static Result<MachineKey> FromPem(std::string_view pem);

 private:
  crypto::SecretBytes pem_;
  crypto::Bytes public_key_;
};


// The folder of the configuration file joined with "machine.key".
std::string MachineKeyPath(std::string_view config_path);

// Reads the key file. A missing file is `kNotEnrolled`; a file without a
// "PRIVATE KEY" PEM block, an unparsable one, or a key of another algorithm
// fails with a message naming the path.
Result<MachineKey> LoadMachineKey(const std::string& path);

// Writes the key atomically with mode 0600, creating the folder (0755).
Result<void> SaveMachineKey(const std::string& path, const MachineKey& key);

// A fresh key from the system's cryptographic random source.
Result<MachineKey> NewMachineKey();

// True when LoadMachineKey(path) succeeds.
bool MachineEnrolled(const std::string& path);

// The self-signed client certificate of the machine: common name
// "nuvela-machine", serial 1, valid from a day ago for 3,650 days, digital
// signature, client authentication only, signed by the key itself.
Result<TlsCredential> MachineCert(const MachineKey& key);

}  // namespace nv
