// The candidates whose promotion is in progress. A promotion claims its
// candidate id for its whole run (reading the candidate, changing and
// saving the library, deleting the candidate), so a second promotion of the
// same candidate waits for the first and then finds the candidate gone; it
// can never add the same audio a second time.
//
// Threading: any thread. Ownership: the server holds one for its life.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace cw::server {

class promotionClaims {
 public:
  // Held while a promotion runs; released when it goes out of scope.
  class claim {
   public:
    claim(const claim&) = delete;
    claim& operator=(const claim&) = delete;
    ~claim() { owner_.release(id_); }

   private:
    friend class promotionClaims;
    claim(promotionClaims& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    promotionClaims& owner_;
    std::string id_;
  };

  // Waits while another promotion holds the id, then holds it.
  [[nodiscard]] claim acquire(const std::string& id) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_.contains(id); });
    held_.insert(id);
    return claim(*this, id);
  }

 private:
  void release(const std::string& id) {
    {
      std::lock_guard lk(mu_);
      held_.erase(id);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

}  // namespace cw::server
