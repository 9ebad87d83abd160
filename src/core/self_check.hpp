// Fast paths of our own that must give exactly the bytes of the OpenCV function they stand in for
// (the area scaler for cv::resize, the exact transform for cv::dft) prove themselves against that
// function, their reference, the first time they meet a case:
//  - agrees: the fast path serves the case from then on;
//  - differs: the fast path switches itself off for good, since the OpenCV it is linked with
//    computes otherwise than it assumes;
//  - undecided: the proof could not get its memory; this call goes to the reference, which copes
//    with the shortage its own way, and the case is proved again when next met.
#pragma once

#include <new>
#include <utility>

#include <opencv2/core.hpp>

namespace marlune {

enum class SelfCheck { agrees, differs, undecided };

// Runs `prove` (true when the fast path gave the reference's bytes); a shortage of memory in it,
// std::bad_alloc or OpenCV's StsNoMem, makes the check undecided. Other exceptions pass.
template <class Prove>
SelfCheck run_self_check(Prove&& prove) {
    try {
        return std::forward<Prove>(prove)() ? SelfCheck::agrees : SelfCheck::differs;
    } catch (const std::bad_alloc&) {
        return SelfCheck::undecided;
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem) return SelfCheck::undecided;
        throw;
    }
}

}  // namespace marlune
