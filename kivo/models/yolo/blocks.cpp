// YOLO-style blocks. Their parameter and child names (conv/bn/act, cv1/cv2/add, body, bottle) are
// an interface: the YOLO transforms build and read these blocks by name.
#include "kivo/class_builder.hpp"

namespace {

// Builds YOLO-style modules as Python classes whose methods are C++ functions. A tensor passes
// through convolution, batch norm and activation in the smallest block; two of those make a
// bottleneck with an optional residual sum; a chain runs bottlenecks in sequence, and C3 joins the
// chain's output with a parallel branch before a last block. The constructors take ready-made
// children instead of building them. These handles hold the finished classes for the constructors'
// super calls, so they must be set before an instance is made.
nb::handle ConvBNActivation, Bottleneck, BottleNecksSequence, C3;

nb::object cba_init(nb::handle self, nb::handle conv, nb::handle bn, nb::handle act) {
    // Module.__init__ has to come first: it creates the tables in which nn.Module records
    // children, and assigning a child before that raises an error. The class is named explicitly
    // instead of taken from self, so a subclass does not reach its own __init__ again.
    kivo::super_(ConvBNActivation, self).attr("__init__")();
    nb::setattr(self, "conv", conv);
    nb::setattr(self, "bn", bn);
    nb::setattr(self, "act", act);
    return nb::none();
}

nb::object cba_forward(nb::handle self, nb::handle x) {
    // Children are called as objects, not through forward, so hooks registered on them still run.
    return self.attr("act")(self.attr("bn")(self.attr("conv")(x)));
}

// After the batch norm has been folded into the convolution.
nb::object cba_forward_fuse(nb::handle self, nb::handle x) { return self.attr("act")(self.attr("conv")(x)); }

nb::object bottleneck_init(nb::handle self, nb::handle conv1, nb::handle conv2, nb::handle skip) {
    kivo::super_(Bottleneck, self).attr("__init__")();
    nb::setattr(self, "cv1", conv1);
    nb::setattr(self, "cv2", conv2);
    nb::setattr(self, "add", skip);
    return nb::none();
}

// `add` is read on every call, so switching it on an existing block takes effect at once.
nb::object bottleneck_forward(nb::handle self, nb::handle x) {
    nb::object y = self.attr("cv2")(self.attr("cv1")(x));
    if (!kivo::truthy(self.attr("add"))) return y;
    // The sum is a new tensor and x is left unchanged. The shapes of x and y must be compatible,
    // so with add on the two convolutions together should keep the channel count and the spatial
    // size.
    PyObject *sum = PyNumber_Add(x.ptr(), y.ptr());
    if (!sum) kivo::raise_current();
    return nb::steal(sum);
}

// The chain's facts come from its first bottleneck, once: what a narrower or shorter copy needs.
nb::object sequence_init(nb::handle self, nb::handle bottlenecks) {
    // An empty list fails here, before self is touched, because there is no first bottleneck to
    // describe the chain.
    nb::object first = kivo::item(bottlenecks, nb::int_(0));
    nb::object conv = first.attr("cv1").attr("conv");
    nb::object in_channels = conv.attr("in_channels");
    nb::object c_inner = conv.attr("out_channels");
    // For 64 input and 32 inner channels this is 0.5. True division of integers gives a Python
    // float even when the result is whole, and zero input channels raise ZeroDivisionError.
    nb::object expansion = nb::steal(PyNumber_TrueDivide(c_inner.ptr(), in_channels.ptr()));
    if (!expansion.is_valid()) kivo::raise_current();
    nb::object count = nb::int_(kivo::length(bottlenecks));
    nb::object skip = first.attr("add");
    nb::dict args;
    args["in_channels"] = in_channels;
    args["skip"] = skip;
    // Each bottleneck becomes a separate argument, so Sequential names them 0, 1 and so on, and a
    // weight is found under a path such as body.0.cv1.conv.weight. The bottleneck modules are
    // reused, not copied.
    nb::object body = kivo::call_positional(kivo::nn().attr("Sequential"), kivo::as_list(bottlenecks));

    kivo::super_(BottleNecksSequence, self).attr("__init__")();
    // These three facts are not modules or parameters, so nn.Module keeps them as ordinary
    // attributes outside the state dict; body is registered as a child.
    nb::setattr(self, "_width_expansion", expansion);
    nb::setattr(self, "_bottlenecks_count", count);
    nb::setattr(self, "_args", args);
    nb::setattr(self, "body", body);
    return nb::none();
}

nb::object sequence_forward(nb::handle self, nb::handle x) { return self.attr("body")(x); }

nb::object c3_init(nb::handle self, nb::handle cv1, nb::handle cv2, nb::handle cv3, nb::handle bottlenecks) {
    kivo::super_(C3, self).attr("__init__")();
    nb::setattr(self, "cv1", cv1);
    nb::setattr(self, "cv2", cv2);
    nb::setattr(self, "cv3", cv3);
    nb::setattr(self, "bottle", bottlenecks);
    return nb::none();
}

// The chain's channels come first in the concatenation.
nb::object c3_forward(nb::handle self, nb::handle x) {
    // cv1 and cv2 both read the original x. If the chain gives 32 channels and cv2 gives 32,
    // joining along dimension 1 gives 64, which cv3 must accept; the batch and spatial sizes of
    // the two have to be equal.
    nb::object x1 = self.attr("bottle")(self.attr("cv1")(x));
    nb::object x2 = self.attr("cv2")(x);
    nb::object joined = kivo::torch().attr("cat")(nb::make_tuple(x1, x2), "dim"_a = 1);
    return self.attr("cv3")(joined);
}

}  // namespace

NB_MODULE(blocks, m) {
    m.doc() = "YOLO-style convolution, bottleneck, bottleneck-chain and C3 blocks.";
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("nn") = kivo::nn();
    nb::handle module_base = kivo::nn().attr("Module");

    // release() gives up the owning wrapper without dropping its reference, so the class stays
    // alive for the static handle.
    ConvBNActivation =
        kivo::PyClass(m, "ConvBNActivation", {module_base})
            .doc("Default Conv+BN+Act block, but with modules names like in YoloV5.")
            .method("__init__", cba_init, "(conv: torch.nn.Conv2d, bn: torch.nn.BatchNorm2d, act: torch.nn.Module) -> None",
                    "Args:\n    conv: Convolution module.\n    bn: Batchnorm module.\n    act: Activation function.")
            .method("forward", cba_forward, "(x: torch.Tensor) -> torch.Tensor")
            .method("forward_fuse", cba_forward_fuse, "(x: torch.Tensor) -> torch.Tensor",
                    "act(conv(x)): the forward pass once the batch norm is fused into the convolution.")
            .finish()
            .release();

    Bottleneck = kivo::PyClass(m, "Bottleneck", {module_base})
                     .doc("Default Bottleneck block, but with modules names like in YoloV5.")
                     .method("__init__", bottleneck_init,
                             "(conv1: ConvBNActivation, conv2: ConvBNActivation, skip: bool) -> None",
                             "Args:\n    conv1: First convolution in bottleneck.\n"
                             "    conv2: Second convolution in bottleneck.\n    skip: Add skip connection or not.")
                     .method("forward", bottleneck_forward, "(x: torch.Tensor) -> torch.Tensor")
                     .finish()
                     .release();

    // The properties return values fixed in the constructor: changing add on a bottleneck later
    // does not alter args, and args gives the same dict on each read.
    BottleNecksSequence =
        kivo::PyClass(m, "BottleNecksSequence", {module_base})
            .doc("Stack of Bottleneck blocks.\nWe need this to make leaf module to find C3 and Conv+C3 blocks.\n"
                 "Also store expansion and depth for pruning.")
            .method("__init__", sequence_init, "(bottlenecks: Union[torch.nn.Sequential, List[Bottleneck]]) -> None",
                    "Args:\n    bottlenecks: List or Sequential module with stacked Bottleneck blocks.")
            .typed_property("bottlenecks_count",
                            [](nb::handle self) { return nb::getattr(self, "_bottlenecks_count"); }, "() -> int",
                            "Number of bottlenecks following each other.")
            .typed_property("width_expansion",
                            [](nb::handle self) { return nb::getattr(self, "_width_expansion"); }, "() -> float",
                            "Adjusts number of inner channels in each bottleneck by this amount.")
            .typed_property("args", [](nb::handle self) { return nb::getattr(self, "_args"); },
                            "() -> Dict[str, Any]", "The chain's construction arguments: in_channels and skip.")
            .method("forward", sequence_forward, "(x: torch.Tensor) -> torch.Tensor")
            .finish()
            .release();

    C3 = kivo::PyClass(m, "C3", {module_base})
             .doc("C3 block from Yolov5.")
             .method("__init__", c3_init,
                     "(cv1: ConvBNActivation, cv2: ConvBNActivation, cv3: ConvBNActivation, "
                     "bottlenecks: BottleNecksSequence) -> None",
                     "Args:\n"
                     "    cv1: The first input module with conv2d, batch norm2d and activation. Output goes to "
                     "bottlenecks.\n"
                     "    cv2: The second input module with conv2d, batch norm2d and activation.\n"
                     "    cv3: conv2d, batch norm2d and activation module. Input - concated outputs of bottlenecks "
                     "and cv2.\n"
                     "    bottlenecks: Sequence of bottlenecks.")
             .method("forward", c3_forward, "(x: torch.Tensor) -> torch.Tensor")
             .finish()
             .release();
    kivo::set_all(m, {"ConvBNActivation", "Bottleneck", "BottleNecksSequence", "C3"});
}
