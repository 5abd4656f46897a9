// Shadow-copy snapshots for a backup run: TKelvaraVSSManager keeps one snapshot object per
// volume (mount point) for the run and remembers volumes whose snapshot failed. Linux has no
// snapshot service a backup can drive, so the service library never loads (version 0) and every
// volume is reported once as failed and read live. The manager and its snapshots belong to the
// backup thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "code/KelvaraTypes.h"

namespace kelvara {

// The message a volume reports when this system has no snapshot service.
inline constexpr char kVSSNotAvailableMessage[] =
    "Volume Shadow Copy snapshots are not available on this system.";

// 0: no snapshot service; 1 and 2: the two interface layouts. Always 0 here.
int32_t GetVSSApiVersion();
// Binds the service library; false (nothing bound) when the system has none.
bool LoadVSSApi();
void UnloadVSSApi();

class TVSSWriterComponent : public TKelvaraBaseClass {
 public:
  std::string LogicalPath;  // with a trailing separator
  std::string Name;
  bool Selectable = false;
  int32_t ComponentType = 0;
  const TVSSWriterComponent* Link = nullptr;  // another component of the same writer
};

class TVSSWriter : public TKelvaraBaseClass {
 public:
  std::array<uint8_t, 16> InstanceID{};
  std::array<uint8_t, 16> ClassID{};
  std::string Name;
  std::vector<std::unique_ptr<TVSSWriterComponent>> Components;

  // Links each component to the first other component whose logical path is this component's
  // logical path, its name and a separator.
  void LinkComponents();
  // The components a snapshot adds: those that are selectable, that have no linked component,
  // or whose chain of linked components holds no selectable one.
  std::vector<const TVSSWriterComponent*> ComponentsForBackup() const;
};

// One snapshot of one volume. Created, then Initialize, then CreateSnapshot; destroying it
// completes and deletes its snapshot set.
class TKelvaraVSSInterface : public TKelvaraBaseClass {
 public:
  ~TKelvaraVSSInterface() override = default;
  virtual void Initialize() = 0;
  virtual void CreateSnapshot(const std::string& volume) = 0;

  const std::string& Volume() const { return volume_; }
  // Files of the volume are read below this path (with a trailing separator).
  const std::string& SnapshotPath() const { return snapshotPath_; }
  std::vector<std::unique_ptr<TVSSWriter>> Writers;

 protected:
  std::string volume_;
  std::string snapshotPath_;
  bool snapshotSetStarted_ = false;
  std::array<uint8_t, 16> snapshotSetID_{};
  std::array<uint8_t, 16> snapshotID_{};
};

class TKelvaraVSSManager : public TKelvaraBaseClass {
 public:
  using TTakingSnapshotEvent = std::function<void(TKelvaraVSSManager& sender, const std::string& volume)>;
  using TSnapshotFailedEvent = std::function<void(TKelvaraVSSManager& sender, const std::string& message)>;
  using TInterfaceFactory = std::function<std::unique_ptr<TKelvaraVSSInterface>()>;

  TKelvaraVSSManager();
  ~TKelvaraVSSManager() override;
  TKelvaraVSSManager(const TKelvaraVSSManager&) = delete;
  TKelvaraVSSManager& operator=(const TKelvaraVSSManager&) = delete;

  TTakingSnapshotEvent OnTakingSnapshot;
  TSnapshotFailedEvent OnSnapshotFailed;
  // Makes the snapshot object of this system's layout, or none. Without a service (version 0)
  // it is empty; tests put a snapshot object of their own here.
  TInterfaceFactory CreateInterface;

  // The snapshot of `volume` (a trailing separator is added), taken on first need; nullptr when
  // it failed now or earlier in this run. A failure is reported once through OnSnapshotFailed.
  // Volumes are compared case-sensitively, as Linux names are.
  TKelvaraVSSInterface* GetSnapshot(const std::string& volume);
  // Frees every snapshot object (each completes and deletes its snapshot set).
  void ReleaseSnapshots();

  int32_t InterfaceVersion() const { return interfaceVersion_; }
  const std::vector<std::string>& FailedVolumes() const { return failedVolumes_; }

 private:
  std::vector<std::unique_ptr<TKelvaraVSSInterface>> snapshots_;
  std::vector<std::string> failedVolumes_;
  int32_t interfaceVersion_ = 0;
};

}  // namespace kelvara
