/*
 * Turns the registrar protocol's records into JSON and back. Outgoing, a record's ToJson gives the
 * payload, NewEnvelope adds type and time, and Encode makes the text. Incoming, Decode checks only
 * the envelope and keeps the payload as raw JSON; the caller picks the record by type and its
 * FromJson checks the fields. The functions at the end build the time text and the peer key.
 */
#include "rendezvous/protocol.h"

#include <time.h>

#include <algorithm>
#include <cctype>

namespace nv {
namespace {

// A payload must be an object (null reads as an empty record).
Result<void> RequireObject(const Json& j, std::string_view record) {
  // Runs first in each FromJson, so a list, number or text fails here with the record's name in
  // the error, before the key lookups.
  if (j.is_object() || j.is_null()) return {};
  return Fail(Errorf("json: cannot decode {} into {}", j.type_name(), record));
}

// Keeps empty values off the wire, so a reader cannot tell unset from empty. Fields that must
// appear even when empty are assigned directly.
void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// --- ReleaseInfo -------------------------------------------------------------

Json ReleaseInfo::ToJson() const {
  Json j = Json::object();
  PutIfSet(j, "latest", latest);
  PutIfSet(j, "url", url);
  // Zero is the field's default and stands for unset, so it is left out like an empty text.
  if (size != 0) j["size"] = size;
  PutIfSet(j, "sha256", sha256);
  PutIfSet(j, "min_supported", min_supported);
  return j;
}

// Stops at the first key that fails: TRY returns that error, so the caller gets no half-filled
// record. The other records are read the same way, except for the relay grant in OKPayload.
Result<ReleaseInfo> ReleaseInfo::FromJson(const Json& j) {
  TRY(RequireObject(j, "ReleaseInfo"));
  ReleaseInfo r;
  r.latest = TRY(json::GetString(j, "latest"));
  r.url = TRY(json::GetString(j, "url"));
  r.size = TRY(json::GetInt(j, "size"));
  r.sha256 = TRY(json::GetString(j, "sha256"));
  r.min_supported = TRY(json::GetString(j, "min_supported"));
  return r;
}

// --- client → registrar ------------------------------------------------------

Json LoginPayload::ToJson() const {
  Json j = Json::object();
  PutIfSet(j, "version", version);
  PutIfSet(j, "os", os);
  PutIfSet(j, "arch", arch);
  return j;
}

Result<LoginPayload> LoginPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "LoginPayload"));
  LoginPayload p;
  p.version = TRY(json::GetString(j, "version"));
  p.os = TRY(json::GetString(j, "os"));
  p.arch = TRY(json::GetString(j, "arch"));
  return p;
}

Json EnrollPayload::ToJson() const {
  Json j = Json::object();
  j["email"] = email;
  j["password"] = password;
  j["agent_id"] = agent_id;
  if (replace) j["replace"] = true;
  PutIfSet(j, "version", version);
  PutIfSet(j, "os", os);
  PutIfSet(j, "arch", arch);
  return j;
}

Result<EnrollPayload> EnrollPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "EnrollPayload"));
  EnrollPayload p;
  p.email = TRY(json::GetString(j, "email"));
  p.password = TRY(json::GetString(j, "password"));
  p.agent_id = TRY(json::GetString(j, "agent_id"));
  p.replace = TRY(json::GetBool(j, "replace"));
  p.version = TRY(json::GetString(j, "version"));
  p.os = TRY(json::GetString(j, "os"));
  p.arch = TRY(json::GetString(j, "arch"));
  return p;
}

Json PublishEPPayload::ToJson() const {
  Json j = Json::object();
  j["public_addr"] = public_addr;
  j["local_addr"] = local_addr;
  j["cert_fingerprint"] = cert_fingerprint;
  if (!relay_addr.empty()) j["relay_addr"] = relay_addr;
  if (!nat.empty()) j["nat"] = nat;
  return j;
}

Result<PublishEPPayload> PublishEPPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "PublishEPPayload"));
  PublishEPPayload p;
  p.public_addr = TRY(json::GetString(j, "public_addr"));
  p.local_addr = TRY(json::GetString(j, "local_addr"));
  p.cert_fingerprint = TRY(json::GetString(j, "cert_fingerprint"));
  p.relay_addr = TRY(json::GetString(j, "relay_addr"));
  p.nat = TRY(json::GetString(j, "nat"));
  return p;
}

Json RequestEPPayload::ToJson() const {
  Json j = Json::object();
  j["peer_key"] = peer_key;
  return j;
}

Result<RequestEPPayload> RequestEPPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "RequestEPPayload"));
  RequestEPPayload p;
  p.peer_key = TRY(json::GetString(j, "peer_key"));
  return p;
}

Json PunchReadyPayload::ToJson() const {
  Json j = Json::object();
  j["peer_key"] = peer_key;
  return j;
}

Result<PunchReadyPayload> PunchReadyPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "PunchReadyPayload"));
  PunchReadyPayload p;
  p.peer_key = TRY(json::GetString(j, "peer_key"));
  return p;
}

// --- registrar → client ------------------------------------------------------

Json RelayGrant::ToJson() const {
  Json j = Json::object();
  j["addr"] = addr;
  j["username"] = username;
  j["password"] = password;
  j["expires"] = expires;
  return j;
}

Result<RelayGrant> RelayGrant::FromJson(const Json& j) {
  TRY(RequireObject(j, "RelayGrant"));
  RelayGrant g;
  g.addr = TRY(json::GetString(j, "addr"));
  g.username = TRY(json::GetString(j, "username"));
  g.password = TRY(json::GetString(j, "password"));
  g.expires = TRY(json::GetInt(j, "expires"));
  return g;
}

Json OKPayload::ToJson() const {
  Json j = Json::object();
  j["message"] = message;
  // An absent optional adds no key at all, while FromJson takes a null for absent too.
  if (release) j["release"] = release->ToJson();
  if (relay) j["relay"] = relay->ToJson();
  return j;
}

Result<OKPayload> OKPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "OKPayload"));
  OKPayload p;
  p.message = TRY(json::GetString(j, "message"));
  if (j.is_object()) {
    auto it = j.find("release");
    // A release that cannot be decoded fails the whole payload, before the relay is looked at.
    // CheckOK still takes such an answer as OK, but reports no release.
    if (it != j.end() && !it->is_null()) p.release = TRY(ReleaseInfo::FromJson(*it));
    // A grant this agent cannot read is no reason to refuse the login: it
    // only loses the relay.
    if (auto r = j.find("relay"); r != j.end() && !r->is_null())
      if (auto g = RelayGrant::FromJson(*r)) p.relay = std::move(*g);
  }
  return p;
}

Json ErrorPayload::ToJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}

Result<ErrorPayload> ErrorPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "ErrorPayload"));
  ErrorPayload p;
  p.code = TRY(json::GetString(j, "code"));
  p.message = TRY(json::GetString(j, "message"));
  return p;
}

Json EndpointPayload::ToJson() const {
  Json j = Json::object();
  j["peer_key"] = peer_key;
  j["public_addr"] = public_addr;
  j["local_addr"] = local_addr;
  j["cert_fingerprint"] = cert_fingerprint;
  j["online"] = online;
  if (!relay_addr.empty()) j["relay_addr"] = relay_addr;
  if (!nat.empty()) j["nat"] = nat;
  return j;
}

Result<EndpointPayload> EndpointPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "EndpointPayload"));
  EndpointPayload p;
  p.peer_key = TRY(json::GetString(j, "peer_key"));
  p.public_addr = TRY(json::GetString(j, "public_addr"));
  p.local_addr = TRY(json::GetString(j, "local_addr"));
  p.cert_fingerprint = TRY(json::GetString(j, "cert_fingerprint"));
  p.online = TRY(json::GetBool(j, "online"));
  p.relay_addr = TRY(json::GetString(j, "relay_addr"));
  p.nat = TRY(json::GetString(j, "nat"));
  return p;
}

Json PunchGoPayload::ToJson() const {
  Json j = Json::object();
  j["initiator_addr"] = initiator_addr;
  j["responder_addr"] = responder_addr;
  j["initiator_key"] = initiator_key;
  j["responder_key"] = responder_key;
  return j;
}

Result<PunchGoPayload> PunchGoPayload::FromJson(const Json& j) {
  TRY(RequireObject(j, "PunchGoPayload"));
  PunchGoPayload p;
  p.initiator_addr = TRY(json::GetString(j, "initiator_addr"));
  p.responder_addr = TRY(json::GetString(j, "responder_addr"));
  p.initiator_key = TRY(json::GetString(j, "initiator_key"));
  p.responder_key = TRY(json::GetString(j, "responder_key"));
  return p;
}

// --- Envelope ----------------------------------------------------------------

std::string Envelope::Encode() const {
  Json j = Json::object();
  j["type"] = type;
  j["ts"] = ts;
  j["payload"] = payload;
  return json::Dump(j);
}

Result<Envelope> Envelope::Decode(std::string_view line) {
  Json j = TRY(json::Parse(line));
  // Stricter than RequireObject: null is refused too.
  if (!j.is_object()) return Fail(Errorf("json: an envelope must be an object, not {}", j.type_name()));
  Envelope e;
  e.type = TRY(json::GetString(j, "type"));
  // Informational only: a clock text of another shape is not worth refusing.
  if (auto ts = j.find("ts"); ts != j.end() && ts->is_string()) e.ts = ts->get<std::string>();
  // A missing payload leaves the field null, which FromJson then accepts as an empty record.
  if (auto it = j.find("payload"); it != j.end()) e.payload = *it;
  return e;
}

Envelope NewEnvelope(std::string_view type, Json payload) {
  // Positional: the values must stay in the order type, ts, payload.
  return Envelope{std::string(type), Rfc3339Nano(std::chrono::system_clock::now()), std::move(payload)};
}

// Joins the local date and time to the second, the fraction if there is one, and the zone, as in
// 2024-05-01T12:00:00.5+02:00.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second corrects it: -250,000,000 ns gives secs 0 and frac -250,000,000, which
  // become -1 and 750,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  // The _r form fills the caller's own struct, so threads stamping envelopes at once share no
  // buffer. It also sets tm_gmtoff, used below.
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes 005000000 and, without
    // its trailing zeros, .005. Unpadded it would read .5.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // With the sign split off, the division works on a positive number: -12600 gives '-', 12600 /
  // 3600 = 3 and 1800 / 60 = 30, hence -03:30.
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string NormalizeEmail(std::string_view email) {
  // The parameter is unsigned because std::isspace is undefined for negative values other than
  // EOF, which a plain char can hold. The lowering step below does the same.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!email.empty() && blank(email.front())) email.remove_prefix(1);
  while (!email.empty() && blank(email.back())) email.remove_suffix(1);
  std::string out(email);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string AgentKey(std::string_view email, std::string_view agent_id) {
  // Only the e-mail is normalized. The agent id goes in as given, so "Office" and "office" make
  // two different keys.
  return NormalizeEmail(email) + ":" + std::string(agent_id);
}

}  // namespace nv
