// Keeping the cache directory within its limits without an administration
// call: the entries beyond the byte budget or the entry bound lose their
// files soon after the fetch that crossed a limit, and the files the journal
// knows nothing of are deleted after start-up.
//
// Both run on the disk pool beside live traffic, when ProxyCache has them
// run, and follow the clean-up's rule: a file is decided on and deleted
// under fetchingMu_, so no fetch of its key starts meanwhile, and never
// while a fetch of its key is under way (that fetch decides the key's state
// and owns the file).
//
// An evicted entry is first recorded dirty and that record made durable
// (Journal::Evict); only then does its file go, and only then is the key
// forgotten. A crash at any point thus leaves the key dirty in the journal,
// with or without its file, never clean without it. A dirty file left that
// way goes at the next clean-up.

#include "lib/proxycache/asset_hash.hpp"
#include "lib/proxycache/cache_store.hpp"
#include "lib/proxycache/directory_listing.hpp"

namespace proxycache {

bool CacheStore::OverLimits() { return journal_->OverLimits(); }

void CacheStore::EvictToLimits() {
  auto evicted = journal_->Evict();
  if (!evicted) {
    logger_.Warn().Err(evicted.error()).Msg("could not evict cache entries");
    return;
  }
  for (const std::string& key : *evicted) {
    std::lock_guard noNewFetch(fetchingMu_);
    // Not dirty any more: a fetch has made it clean again, or the clean-up
    // has dealt with it. Being fetched: the fetch rewrites the file.
    if (fetching_.contains(key) || !journal_->IsDirty(key)) continue;
    removeCacheFile(key);
    journal_->Remove(key);
    copies_.Forget(key);
  }
}

void CacheStore::DeleteOrphans() {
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
    if (fetching_.contains(entry.name) || lru_->Peek(entry.name) || journal_->IsDirty(entry.name)) continue;
    removeCacheFile(entry.name);
  }
}

}  // namespace proxycache
