/*
 * Linux stubs for the snapshot service, plus writer-component linking and a per-run cache of
 * snapshots by volume. The API functions report version 0 and load nothing, so a manager gets
 * snapshots only from a CreateInterface factory set by its owner. Without a factory, each
 * requested volume is recorded as failed once and reported through OnSnapshotFailed.
 * ComponentsForBackup follows the Link pointers that LinkComponents sets, so LinkComponents has to
 * run first.
 */
#include "code/KelvaraVSS.h"

#include <algorithm>
#include <exception>

#include "code/Tools.h"

namespace kelvara {

int32_t GetVSSApiVersion() { return 0; }

bool LoadVSSApi() { return false; }

void UnloadVSSApi() {}

void TVSSWriter::LinkComponents() {
  for (auto& component : Components) {
    // Reset first so that a repeated call does not keep a link to a component that no longer
    // matches.
    component->Link = nullptr;
    std::string child = IncludeTrailingBackslashW(component->LogicalPath) + component->Name + "/";
    for (auto& other : Components) {
      if (other.get() != component.get() && other->LogicalPath == child) {
        component->Link = other.get();
        break;
      }
    }
  }
}

std::vector<const TVSSWriterComponent*> TVSSWriter::ComponentsForBackup() const {
  std::vector<const TVSSWriterComponent*> result;
  for (const auto& component : Components) {
    bool add = component->Selectable || component->Link == nullptr;
    if (!add) {
      // Walk the chain; it cannot be longer than the component list, which also stops a loop.
      bool selectableFurther = false;
      const TVSSWriterComponent* link = component->Link;
      for (size_t steps = 0; link != nullptr && steps < Components.size(); ++steps) {
        if (link->Selectable) {
          selectableFurther = true;
          break;
        }
        link = link->Link;
      }
      add = !selectableFurther;
    }
    if (add) result.push_back(component.get());
  }
  return result;
}

TKelvaraVSSManager::TKelvaraVSSManager() : interfaceVersion_(GetVSSApiVersion()) {}

TKelvaraVSSManager::~TKelvaraVSSManager() { ReleaseSnapshots(); }

TKelvaraVSSInterface* TKelvaraVSSManager::GetSnapshot(const std::string& volume) {
  // The trailing separator makes "/mnt/data" and "/mnt/data/" the same key for the cache and the
  // failure list.
  std::string key = IncludeTrailingBackslashW(volume);
  if (std::find(failedVolumes_.begin(), failedVolumes_.end(), key) != failedVolumes_.end())
    return nullptr;
  for (auto& snapshot : snapshots_)
    if (snapshot->Volume() == key) return snapshot.get();

  std::unique_ptr<TKelvaraVSSInterface> snapshot;
  std::string failure;
  if (CreateInterface) snapshot = CreateInterface();
  if (!snapshot) {
    // No snapshot service: the volume is read live, and the run says so once for it.
    failure = kVSSNotAvailableMessage;
  } else {
    try {
      if (OnTakingSnapshot) OnTakingSnapshot(*this, key);
      snapshot->Initialize();
      snapshot->CreateSnapshot(key);
      // Only a snapshot whose Initialize and CreateSnapshot both returned is cached; the manager
      // owns it from here until ReleaseSnapshots or destruction.
      snapshots_.push_back(std::move(snapshot));
      return snapshots_.back().get();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // The volume is recorded before the callback runs, so later calls for it return nullptr at once
  // without retrying or reporting again.
  failedVolumes_.push_back(key);
  snapshot.reset();
  if (OnSnapshotFailed) OnSnapshotFailed(*this, failure);
  return nullptr;
}

void TKelvaraVSSManager::ReleaseSnapshots() { snapshots_.clear(); }

}  // namespace kelvara
