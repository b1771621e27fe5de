// Classification heads for MobileNet-style backbones: the plain head, which reports its
// multiply-accumulates ("mmac") so a search space can count it in its constant latency, and an
// ArcFace margin head for embedding training.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/numbers.hpp"

#include <cmath>

namespace {

// Builds two classifier ends for a backbone, each starting with a convolution block, average
// pooling to one value per channel and flattening. The plain head adds optional dropout and a
// linear layer, and computes its multiply-accumulates from the sizes its constructor stored. The
// ArcFace head is itself a Linear whose weight rows act as class vectors; its forward pass
// compares them with the embedding by angle and applies a margin only when labels are given. The
// handles below are filled by the module initialiser and read when heads are built, run or
// measured.
nb::handle MobileNetBaseHead, ArcfaceHead, ConvBN, make_divisible, conv_mac_count, input_hw, ConvBNReLU;

// last_channels is scaled and then rounded to a multiple of 8, while bottleneck_channels is used
// as given. For example, 100 at width 0.75 gives 75, which rounds to 72.
nb::object head_init(nb::handle self, nb::handle bottleneck_channels, nb::handle activation, nb::handle last_channels,
                     nb::handle dropout_rate, nb::handle num_classes, nb::handle width_multiplier) {
    kivo::check_str_or_none(activation, "activation");
    // Converted before the base initialiser runs, so a value that is not a number fails before the
    // module has any state.
    double dropout = kivo::to_double(dropout_rate), width = kivo::to_double(width_multiplier);
    // Has to come before the layers are assigned: a torch Module refuses submodules until its own
    // __init__ has run.
    kivo::super_(MobileNetBaseHead, self).attr("__init__")();
    nb::object channels = make_divisible(nb::int_(last_channels * nb::float_(width)), 8);
    // Keeps the rounded width, not the argument, so that head_latency_mmac counts the layers that
    // were really built.
    nb::setattr(self, "last_channels", channels);
    nb::setattr(self, "bottleneck_channels", bottleneck_channels);
    nb::setattr(self, "width_multiplier", nb::float_(width));
    nb::setattr(self, "num_classes", num_classes);

    nb::handle nn = kivo::nn();
    nb::list layers;
    layers.append(ConvBN(bottleneck_channels, channels, 1, 1, nb::none(), "bn"_a = true, "activation"_a = activation));
    nb::list one_by_one;
    one_by_one.append(1);
    one_by_one.append(1);
    // Pooling to 1x1 makes the linear layer's input size independent of the image size; flattening
    // then gives (batch, channels).
    layers.append(nn.attr("AdaptiveAvgPool2d")(one_by_one));
    layers.append(nn.attr("Flatten")());
    // With a rate of 0 no layer is added, so the linear layer is child 3 of the head; with dropout
    // it is child 4. Parameter names therefore depend on whether dropout is used.
    if (dropout != 0.0) layers.append(nn.attr("Dropout")("p"_a = dropout));
    layers.append(nn.attr("Linear")(channels, num_classes));
    nb::setattr(self, "head", kivo::call_positional(nn.attr("Sequential"), layers));
    return nb::none();
}

nb::object head_forward(nb::handle self, nb::handle x) { return self.attr("head")(x); }

// Convolution, global pooling (one accumulation per pooled element) and the linear layer, per sample.
nb::object head_latency_mmac(nb::handle self, nb::handle inputs) {
    nb::object bottleneck = self.attr("bottleneck_channels"), last = self.attr("last_channels");
    nb::object classes = self.attr("num_classes");
    nb::object counted = conv_mac_count("spatial_size"_a = input_hw(inputs), "kernel_size"_a = nb::make_tuple(1, 1),
                                        "stride"_a = nb::make_tuple(1, 1), "in_channels"_a = bottleneck,
                                        "out_channels"_a = last, "calculate_in_millions"_a = true);
    // The result holds the count first and the spatial size second; that size feeds the pooling
    // term.
    nb::object count = kivo::seq_item(counted, 0), size = kivo::seq_item(counted, 1);
    nb::object h = kivo::seq_item(size, 0), w = kivo::seq_item(size, 1);
    // The convolution count was requested in millions, so only the other two terms are divided
    // here.
    return count + (h * w * last + last * classes) / nb::float_(1e6);
}

// What the old TorchVision block built for norm_layer=None: a bias-free convolution with
// (k - 1) // 2 padding, batch norm and ReLU6, under the child names 0, 1 and 2.
nb::object conv_bn_relu_stand_in(nb::handle in_planes, nb::handle out_planes, nb::handle kernel_size,
                                 nb::handle stride, nb::handle groups, nb::handle norm_layer) {
    nb::handle nn = kivo::nn();
    // Conv2dNormActivation reads None as no normalisation and would then give the convolution a
    // bias, so None is replaced by BatchNorm2d before the call.
    nb::object norm = norm_layer.is_none() ? nb::object(nn.attr("BatchNorm2d")) : nb::borrow(norm_layer);
    return kivo::import_cached("torchvision.ops").attr("Conv2dNormActivation")(
        in_planes, out_planes, "kernel_size"_a = kernel_size, "stride"_a = stride, "groups"_a = groups,
        "norm_layer"_a = norm, "activation_layer"_a = nn.attr("ReLU6"));
}

// Initialises the Linear base with last_channels inputs and num_classes outputs, so weight has one
// row per class, as long as an embedding. Unlike the plain head, last_channels is neither scaled
// nor rounded.
nb::object arcface_init(nb::handle self, nb::handle bottleneck_channels, nb::handle radius, nb::handle angle_margin,
                        nb::handle cos_margin, nb::handle angle_scale, nb::handle last_channels,
                        nb::handle num_classes) {
    double r = kivo::to_double(radius), am = kivo::to_double(angle_margin), cm = kivo::to_double(cos_margin),
           as = kivo::to_double(angle_scale);
    // No bias, since an added offset would stop the scores from being pure cosines. The call must
    // also precede the vectorizer assignment, which registers a submodule.
    kivo::super_(ArcfaceHead, self).attr("__init__")(last_channels, num_classes, "bias"_a = false);
    nb::setattr(self, "radius", nb::float_(r));
    nb::setattr(self, "angle_margin", nb::float_(am));
    nb::setattr(self, "cos_margin", nb::float_(cm));
    nb::setattr(self, "angle_scale", nb::float_(as));
    nb::setattr(self, "num_classes", num_classes);
    nb::handle nn = kivo::nn();
    nb::list one_by_one;
    one_by_one.append(1);
    one_by_one.append(1);
    nb::object block = ConvBNReLU(bottleneck_channels, last_channels, 1, 1, 1, "norm_layer"_a = nb::none());
    // Maps an image batch to (batch, last_channels), the width the weight rows expect.
    nb::setattr(self, "vectorizer",
                nn.attr("Sequential")(block, nn.attr("AdaptiveAvgPool2d")(one_by_one), nn.attr("Flatten")()));
    return nb::none();
}

// Beyond pi the cosine keeps falling (by 2 per half period) instead of rising again; the sign and the
// shift carry no gradient.
nb::object corrected_cos(nb::handle x) {
    nb::handle torch = kivo::torch();
    nb::object sign, shift;
    // With sign and shift held constant, the gradient is -sin(x) * sign. At 3.5 that is about
    // -0.351, still negative, so the slope keeps its direction past pi.
    kivo::with_context(torch.attr("no_grad")(), [&] {
        nb::object k = nb::borrow(x).floor_div(nb::float_(M_PI));
        // Raising -1 to k gives 1 for even and -1 for odd half periods. The C call returns null on
        // an error, which is checked before the result is taken over.
        PyObject *power = PyNumber_Power(nb::int_(-1).ptr(), k.ptr(), Py_None);
        if (!power) kivo::raise_current();
        sign = nb::steal(power);
        shift = nb::int_(2) * k;
        return 0;
    });
    return torch.attr("cos")(x) * sign - shift;
}

nb::object arcface_forward(nb::handle self, nb::handle inputs, nb::handle labels) {
    nb::handle torch = kivo::torch(), F = kivo::functional();
    // Both sides are scaled to unit length along their last dimension, so the linear product below
    // is the cosine of each embedding with each class vector, shaped (batch, num_classes).
    nb::object features = F.attr("normalize")(self.attr("vectorizer")(inputs), 2, -1);
    nb::object weights = F.attr("normalize")(self.attr("weight"), 2, -1);
    nb::object cosine = F.attr("linear")(features, weights);
    nb::object radius = self.attr("radius");
    // Without labels there is no class to penalise, so the scaled cosines are returned before any
    // angle is computed.
    if (labels.is_none()) return cosine * radius;

    // Rounding can put a cosine at or past +-1, where the arc cosine is NaN or its gradient infinite.
    nb::object eps = torch.attr("finfo")(cosine.attr("dtype")).attr("eps");
    nb::object one = nb::float_(1.0);
    // The bound follows the dtype: in half precision a fixed margin such as 1e-7 would vanish when
    // subtracted from 1, leaving the limit at 1 itself.
    nb::object angle = torch.attr("acos")(torch.attr("clamp")(cosine, eps - one, one - eps));
    // Computed for each class although only the labelled entry is kept. angle_scale and
    // angle_margin act on the angle, cos_margin on the resulting cosine. corrected_cos matters
    // when the widened angle passes pi, where a plain cosine would start to reward a worse match.
    nb::object modified =
        corrected_cos(self.attr("angle_scale") * angle + self.attr("angle_margin")) - self.attr("cos_margin");

    nb::object one_hot = torch.attr("zeros")(cosine.attr("size")(), "device"_a = cosine.attr("device"));
    // scatter_ needs an int64 index with as many dimensions as its target, so labels of shape
    // (batch,) become (batch, 1).
    nb::object index = labels.attr("reshape")(-1, 1).attr("long")();
    // Writes a 1 in each row at its label's column: labels [2, 0] with three classes give [[0, 0,
    // 1], [1, 0, 0]].
    one_hot.attr("scatter_")(1, index, 1);
    // The mask takes the margin value at the label and the unclamped cosine elsewhere, then scales
    // both by the radius.
    return (cosine * (nb::int_(1) - one_hot) + modified * one_hot) * radius;
}

// The TorchVision block for the ArcFace vectorizer, chosen once by the installed version.
nb::object select_conv_bn_relu(nb::module_ &m) {
    nb::object installed = kivo::import_cached("importlib.metadata").attr("version")("torchvision");
    nb::handle parse = kivo::import_cached("packaging.version").attr("parse");
    // Compared as parsed versions, because as plain text "0.10" would sort before "0.9".
    int older = PyObject_RichCompareBool(parse(installed).ptr(), parse("0.9").ptr(), Py_LT);
    if (older < 0) kivo::raise_current();
    nb::handle source = kivo::import_cached(older ? "torchvision.models.mobilenet" : "torchvision.models.mobilenetv2");
    // The None default turns a missing class into the fallback below instead of an AttributeError.
    nb::object found = nb::getattr(source, "ConvBNReLU", nb::none());
    if (!found.is_none()) return found;
    return kivo::def(m, "ConvBNReLU", conv_bn_relu_stand_in,
                     "(in_planes: int, out_planes: int, kernel_size: int = 3, stride: int = 1, groups: int = 1, "
                     "norm_layer: Optional[Callable[..., torch.nn.Module]] = None) -> torch.nn.Module",
                     "Convolution (no bias, (kernel_size - 1) // 2 padding), batch norm (`norm_layer`, None for\n"
                     "BatchNorm2d) and ReLU6: TorchVision's former ConvBNReLU, which this TorchVision lacks.");
}

}  // namespace

NB_MODULE(heads, m) {
    m.doc() = "MobileNet-style classification head with its multiply-accumulate count, and an ArcFace head.";
    m.attr("math") = kivo::import_cached("math");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("F") = kivo::functional();
    // Runs once at import, so heads built later in the process all use the same block class or
    // function.
    ConvBNReLU = kivo::keep(select_conv_bn_relu(m));
    m.attr("ConvBNReLU") = ConvBNReLU;
    ConvBN = kivo::keep(kivo::import_cached("kivo.models.operations").attr("ConvBN"));
    make_divisible = kivo::keep(kivo::import_cached("kivo.models.cellforge").attr("make_divisible"));
    nb::handle latency = kivo::import_cached("kivo.latency");
    conv_mac_count = kivo::keep(kivo::import_cached("kivo.latency.flopmeter").attr("conv_mac_count"));
    input_hw = kivo::keep(kivo::import_cached("kivo.utils.common").attr("input_hw"));
    // Publishes the helpers as module attributes. The constructors and the latency method call the
    // C++ handles, so replacing an attribute here does not change them.
    for (auto [name, value] : {std::pair{"ConvBN", ConvBN}, {"make_divisible", make_divisible},
                               {"conv_mac_count", conv_mac_count}, {"input_hw", input_hw}})
        m.attr(name) = value;
    nb::object mixin = latency.attr("LatencyMixin");
    m.attr("LatencyMixin") = mixin;

    // finish() yields the class and release() gives up ownership without dropping the reference,
    // so the global handle stays valid. head_init needs it to find the base initialiser.
    MobileNetBaseHead =
        kivo::PyClass(m, "MobileNetBaseHead", {kivo::nn().attr("Module"), mixin})
            .doc("Last layers of a MobileNet-style classifier: a 1x1 convolution block, global average\n"
                 "pooling, flattening, optional dropout and a linear layer. Reports its multiply-accumulates\n"
                 "(latency type \"mmac\").")
            .method("__init__", head_init,
                    "(bottleneck_channels: int, *, activation: Optional[str] = 'relu6', last_channels: int = 1280, "
                    "dropout_rate: float = 0.0, num_classes: int = 1000, width_multiplier: float = 1.0) -> None",
                    "Builds last layers of network.\n\n"
                    "Args:\n"
                    "    bottleneck_channels: Number of input channels for convolution before FC layer.\n"
                    "    activation: Name for used activation function.\n"
                    "        This function must be registered in GLOBAL_ACTIVATION_FUNCTION_REGISTRY\n"
                    "        from kivo.operations.verbcatalog.\n"
                    "        If activation is None - there is no activation_function.\n"
                    "        Default value: 'relu6'\n"
                    "    last_channels: Number of output channels for convolution before FC layer. Default value: "
                    "1280\n"
                    "    dropout_rate: Default value: 0\n"
                    "    num_classes: Number of predicted classes. Default value: 1000.\n"
                    "    width_multiplier: Adjusts number of channels in each layer (conv2d and fc) by this amount.")
            .method("latency_mmac", head_latency_mmac, "(inputs: Tuple[torch.Tensor, ...]) -> float",
                    "Multiply-accumulates of one sample at the inputs' spatial size, in millions.")
            .method("forward", head_forward, "(x: torch.Tensor) -> torch.Tensor")
            .finish()
            .release();

    // Deriving from Linear supplies the class-vector weight and its initialisation; forward
    // replaces the plain matrix product with the angular comparison.
    ArcfaceHead =
        kivo::PyClass(m, "ArcfaceHead", {kivo::nn().attr("Linear")})
            .doc("ArcFace layer: unit embeddings compared with unit class vectors, the labelled class's\n"
                 "cosine replaced by the additive-angular-margin value, all scores scaled by `radius`.\n"
                 "Parameters follow the published ArcFace paper (m1, m2, m3).")
            .method("__init__", arcface_init,
                    "(bottleneck_channels: int, *, radius: float = 64.0, angle_margin: float = 0.5, "
                    "cos_margin: float = 0.0, angle_scale: float = 1.0, last_channels: int = 1280, "
                    "num_classes: int = 1000) -> None",
                    "Args:\n"
                    "    bottleneck_channels: Number of input channels for convolution before FC layer.\n"
                    "    radius: Radius of sphere for embeddings. Default value: 64.0\n"
                    "    angle_margin: Value for m2 parameter from original paper. Default value: 0.5\n"
                    "    cos_margin: Value for m3 parameter from original paper. Default value: 0.0\n"
                    "    angle_scale: Value for m1 parameter from original paper. Default value: 1.0\n"
                    "    last_channels: Number of output channels for convolution before FC layer. Default value: "
                    "1280\n"
                    "    num_classes: Number of predicted classes. Default value: 1000.")
            .method("forward", arcface_forward,
                    "(inputs: torch.Tensor, labels: Optional[torch.Tensor] = None) -> torch.Tensor",
                    "Scores (batch, num_classes); with labels the labelled class gets the margin. Cosines are\n"
                    "clamped into [-1 + eps, 1 - eps] of their dtype before the arc cosine.")
            .staticmethod("corrected_cos", corrected_cos, "(x: torch.Tensor) -> torch.Tensor",
                          "cos(x) extended past pi as a decreasing function: cos(x) * (-1)**k - 2k, k = x // pi.")
            .finish()
            .release();
    kivo::set_all(m, {"MobileNetBaseHead"});
}
