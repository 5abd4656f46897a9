// TCachedFace: a control of ours that paints its face, texts included, into an off-screen image
// rebuilt only after a change, and copies that image at each paint event. PaintFace paints the
// face on any painter, so what the image hides can be read: the GUI tests' layout check reads the
// texts a face paints, and where, as it reads those of list rows. GUI thread only.
#pragma once

class QPainter;

namespace kelvara {

class TCachedFace {
 public:
  // Paints the whole face at (0, 0) in the control's size; changes no state of the control.
  virtual void PaintFace(QPainter& P) const = 0;

 protected:
  ~TCachedFace() = default;
};

}  // namespace kelvara
