// A peer's block delivery service for tests and benchmarks: a real gRPC server
// on port 56783 of its own loopback address (127.0.0.2, 127.0.0.3, ..., ::1),
// answering GetBlock from its own blocks instead of this process's caches.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/gob.hpp"
#include "platform/net.hpp"
#include "validator/block_cdn/service.grpc.pb.h"

namespace testing_support {

// Safe for concurrent calls; configure it before the calls that depend on it.
class FakePeer : public BlockDelivery::CallbackService {
 public:
  explicit FakePeer(const std::string& ip) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(platform::JoinHostPort(ip, "56783"), grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    listening_ = server_ && port != 0;
  }

  // Whether the address could be bound.
  bool Listening() const { return listening_; }

  ~FakePeer() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // Answers `uuid` with the block's binary block form.
  void Add(const blockchain::Block& block) { SetAnswer(block.UUID, blockchain::ToGob(block)); }

  // Answers `uuid` with `buffer`, whatever it holds.
  void SetAnswer(uint64_t uuid, std::string buffer) {
    std::lock_guard lock(mu_);
    answers_[uuid] = std::move(buffer);
  }

  // Answers every UUID without an answer of its own with `buffer`.
  void SetAnyAnswer(std::string buffer) {
    std::lock_guard lock(mu_);
    any_answer_ = std::move(buffer);
  }

  // Calls are held unanswered until the caller cancels them.
  void HoldCalls() { hold_ = true; }

  // Runs on gRPC's thread for each call before it is answered.
  void OnRequest(std::function<void(uint64_t)> hook) { on_request_ = std::move(hook); }

  int Calls() const { return calls_; }
  int Cancelled() const { return cancelled_; }

  grpc::ServerUnaryReactor* GetBlock(grpc::CallbackServerContext* context, const BlockUUID* request,
                                     BlockGob* response) override {
    ++calls_;
    if (hold_) return new HeldCall(cancelled_);
    if (on_request_) on_request_(request->uuid());
    auto* reactor = context->DefaultReactor();
    std::optional<std::string> answer = find(request->uuid());
    if (!answer) {
      reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "not held by the fake peer"));
    } else {
      response->set_buffer(std::move(*answer));
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

 private:
  // A call left open until the client cancels it (or the server shuts down).
  class HeldCall : public grpc::ServerUnaryReactor {
   public:
    explicit HeldCall(std::atomic<int>& cancelled) : cancelled_(cancelled) {}
    void OnCancel() override {
      ++cancelled_;
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    std::atomic<int>& cancelled_;
  };

  std::optional<std::string> find(uint64_t uuid) {
    std::lock_guard lock(mu_);
    auto found = answers_.find(uuid);
    if (found != answers_.end()) return found->second;
    return any_answer_;
  }

  std::mutex mu_;
  std::map<uint64_t, std::string> answers_;
  std::optional<std::string> any_answer_;
  std::atomic<bool> hold_{false};
  std::function<void(uint64_t)> on_request_;
  std::atomic<int> calls_{0};
  std::atomic<int> cancelled_{0};
  std::unique_ptr<grpc::Server> server_;
  bool listening_ = false;
};

}  // namespace testing_support
