/*
 * Builds errors as linked chains of immutable nodes and answers questions by walking them. Each
 * constructor or factory here fills one fresh node, then holds it through a pointer to const, so
 * copies of an Error can share nodes. Wrapping moves the cause's node under the new one, and the
 * lookups go from the outermost node inward until one matches.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nv {

// A null kind, a zero errnum or an empty issue means this node has nothing to say on that point,
// so a lookup moves on to the cause.
struct Error::Node {
  std::string message;
  const ErrorKind* kind = nullptr;
  int errnum = 0;
  std::optional<Issue> issue;
  std::shared_ptr<const Node> cause;
};

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error::Error(const ErrorKind& kind) {
  auto n = std::make_shared<Node>();
  n->message = std::string(kind.message);
  // Keeps the address, not a copy, since is() compares addresses; the kind must outlive every
  // error built from it.
  n->kind = &kind;
  node_ = std::move(n);
}

Error Error::FromErrno(int errnum) {
  auto n = std::make_shared<Node>();
  n->message = std::strerror(errnum);
  n->errnum = errnum;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromErrno(int errnum, std::string_view context) {
  auto n = std::make_shared<Node>();
  n->message = fmt::format("{}: {}", context, std::strerror(errnum));
  n->errnum = errnum;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::message() const { return node_->message; }

bool Error::is(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == &kind) return true;
  return false;
}

// The outermost nonzero number wins: an error with errno 2 wrapped in a plain message still gives
// 2.
int Error::errnum() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->errnum) return n->errnum;
  return 0;
}

// The pointer leads into a node, so it holds only while some Error keeps that node alive.
const Issue* Error::issue() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->issue) return &*n->issue;
  return nullptr;
}

const ErrorKind* Error::kind() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind) return n->kind;
  return nullptr;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(const ErrorKind& kind, std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // is() then matches both this kind and the cause's, while kind() reports this one.
  n->kind = &kind;
  n->cause = std::move(cause.node_);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithIssue(Issue issue, Error cause) {
  auto n = std::make_shared<Node>();
  // Copied before the node is moved out below; after that, cause has a null node and message()
  // would dereference it.
  n->message = cause.message();
  n->issue = std::move(issue);
  n->cause = std::move(cause.node_);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::OfKind(const ErrorKind& kind, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = &kind;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error WithIssue(std::string code, std::map<std::string, std::string> args, Error cause) {
  return Error::WithIssue(Issue{std::move(code), std::move(args)}, std::move(cause));
}

namespace detail {
void MustFailed(const Error& e, const char* expr) {
  std::fprintf(stderr, "fatal: %s failed: %s\n", expr, e.message().c_str());
  std::abort();
}
}  // namespace detail

}  // namespace nv
