// Keeping the cache directory within its limits without an administration
// call: the entries beyond the byte budget or the entry bound lose their
// files soon after the fetch that crossed a limit, and the files the journal
// knows nothing of are deleted after start-up.
//
// Both run on the disk pool beside live traffic and follow the clean-up's
// rule: a file is decided on and deleted under fetchingMu_, so no fetch of
// its key starts meanwhile, and never while a fetch of its key is under
// way (that fetch decides the key's state and owns the file).
//
// An evicted entry is first recorded dirty and that record made durable
// (Journal::Evict); only then does its file go, and only then is the key
// forgotten. A crash at any point thus leaves the key dirty in the journal,
// with or without its file, never clean without it. A dirty file left that
// way goes at the next clean-up.

#include "lib/proxycache/directory_listing.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace proxycache {

void ProxyCache::StartUpkeep() {
  background_.Post([this] { deleteOrphans(); });
  requestEviction();
}

void ProxyCache::requestEviction() {
  if (!Journal->OverLimits()) return;
  if (evictionRequests_.fetch_add(1) != 0) return;
  background_.Post([this] {
    for (int seen = evictionRequests_.load();; seen = evictionRequests_.load()) {
      evictToLimits();
      if (evictionRequests_.fetch_sub(seen) == seen) return;
    }
  });
}

void ProxyCache::evictToLimits() {
  auto evicted = Journal->Evict();
  if (!evicted) {
    logger_.Warn().Err(evicted.error()).Msg("could not evict cache entries");
    return;
  }
  for (const std::string& key : *evicted) {
    std::lock_guard noNewFetch(fetchingMu_);
    // Not dirty any more: a fetch has made it clean again, or the clean-up
    // has dealt with it. Being fetched: the fetch rewrites the file.
    if (fetching_.contains(key) || !Journal->IsDirty(key)) continue;
    removeCacheFile(key);
    Journal->Remove(key);
    copies_.Forget(key);
  }
}

void ProxyCache::deleteOrphans() {
  auto entries = readDirSorted(cacheDir_);
  if (!entries) {
    logger_.Warn().Err(core::wrap("read dir: ", entries.error())).Msg("could not get directory contents");
    return;
  }
  for (const DirEntry& entry : *entries) {
    // The journal, its compaction file and whatever else is there are not
    // the cache's files.
    if (entry.isDir || !isAssetHash(entry.name)) continue;
    // Judged on the state of this moment, not of the listing: a fetch that
    // began since has made its key dirty.
    std::lock_guard noNewFetch(fetchingMu_);
    if (fetching_.contains(entry.name) || LRU->Peek(entry.name) || Journal->IsDirty(entry.name)) continue;
    removeCacheFile(entry.name);
  }
}

}  // namespace proxycache
