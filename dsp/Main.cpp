/*
 * Turns endpoint names into small integer handles and holds the JSON text that describes the same
 * endpoints to a host. The two halves share no data at run time, but they must agree: a handle is
 * the position of the endpoint in the JSON, inputs first, so the text, the EndpointHandle
 * constants and the name comparisons have to change together. Both work without an instance of the
 * class and neither changes any state. A compile-time check at the end ties the size of the text
 * to the length published in the header.
 */
#include "dsp/Main.h"

namespace performer
{

// The length picks at most three candidates, so a lookup costs one switch and a few short
// comparisons. A matching length alone proves nothing: "output" has six characters, is compared
// with "bypass" and gives 0. A renamed endpoint must also move to the case of its new length, or
// it can no longer be found.
uint32_t Main::getEndpointHandleForName (std::string_view name) noexcept
{
    // Dispatch on the length first, then compare against the IDs of that length.
    switch (name.size())
    {
        // The view carries its own length, so the name needs no terminating zero, and a zero byte
        // inside it counts as a character: "in" followed by one goes to case 3 and fails there.
        // Letter case matters too.
        case 2:  return name == "in" ? EndpointHandle::in : 0u;
        case 3:  return name == "out" ? EndpointHandle::out : 0u;
        case 4:  return name == "diff" ? EndpointHandle::diff : 0u;
        case 6:  return name == "bypass" ? EndpointHandle::bypass : 0u;
        case 7:  return name == "console" ? EndpointHandle::console : 0u;
        case 9:  return name == "kneeParam" ? EndpointHandle::kneeParam : 0u;
        case 12: return name == "oversampling" ? EndpointHandle::oversampling : 0u;
        // The one length shared by several names. The last two have "truePeak" in common and
        // differ only in their final five characters, so the whole name has to be compared.
        case 13:
            if (name == "waveformEvent")  return EndpointHandle::waveformEvent;
            if (name == "truePeakReset")  return EndpointHandle::truePeakReset;
            if (name == "truePeakEvent")  return EndpointHandle::truePeakEvent;
            // Without this return an unmatched name would fall through into the next case.
            return 0u;
        case 14: return name == "inputGainParam" ? EndpointHandle::inputGainParam : 0u;
        case 15: return name == "outputGainParam" ? EndpointHandle::outputGainParam : 0u;
        case 16: return name == "gainCompensation" ? EndpointHandle::gainCompensation : 0u;
        case 18: return name == "rmsDifferenceEvent" ? EndpointHandle::rmsDifferenceEvent : 0u;
        case 20: return name == "distortionLevelEvent" ? EndpointHandle::distortionLevelEvent : 0u;
        // Takes the empty name and every length that no endpoint has, such as 5 or 8.
        default: return 0u;
    }
}

// Order matters here. The nine inputs take handles 1 to 9 and the six outputs 10 to 15, so an
// entry inserted in the middle shifts every later handle. The members of waveformEvent stand in
// the order in which runWaveformMeter packs its four floats. The braces touch the raw string's
// delimiters, which keeps line feeds out of both ends; inside, each space and line feed counts
// towards the length.
const char Main::programDetailsJSON[] = R"JSON({
  "mainProcessor": "Main",
  "inputs": [
    {
      "endpointID": "in",
      "endpointType": "stream",
      "dataType": {
        "type": "vector",
        "element": {
          "type": "float32"
        },
        "size": 2
      },
      "purpose": "audio in",
      "numAudioChannels": 2
    },
    {
      "endpointID": "inputGainParam",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Gain",
        "unit": "dB",
        "min": -24,
        "max": 24,
        "step": 0.1,
        "init": 0,
        "automatable": true
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "kneeParam",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Knee",
        "unit": "dB",
        "min": -16,
        "max": 0,
        "step": 0.1,
        "init": 0,
        "automatable": true
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "outputGainParam",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Output",
        "unit": "dB",
        "min": -24,
        "max": 24,
        "step": 0.1,
        "init": 0,
        "automatable": true
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "oversampling",
      "endpointType": "event",
      "dataType": {
        "type": "int32"
      },
      "annotation": {
        "name": "Oversampling",
        "unit": "x",
        "min": 1,
        "max": 256,
        "step": 1,
        "init": 8,
        "automatable": false
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "gainCompensation",
      "endpointType": "value",
      "dataType": {
        "type": "bool"
      },
      "annotation": {
        "name": "Gain compensation",
        "boolean": true,
        "init": false,
        "automatable": false
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "bypass",
      "endpointType": "value",
      "dataType": {
        "type": "bool"
      },
      "annotation": {
        "name": "Bypass",
        "boolean": true,
        "init": false,
        "automatable": true
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "diff",
      "endpointType": "value",
      "dataType": {
        "type": "bool"
      },
      "annotation": {
        "name": "Diff",
        "boolean": true,
        "init": false,
        "automatable": false
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "truePeakReset",
      "endpointType": "event",
      "dataType": {
        "type": "int32"
      }
    }
  ],
  "outputs": [
    {
      "endpointID": "out",
      "endpointType": "stream",
      "dataType": {
        "type": "vector",
        "element": {
          "type": "float32"
        },
        "size": 2
      },
      "purpose": "audio out",
      "numAudioChannels": 2
    },
    {
      "endpointID": "waveformEvent",
      "endpointType": "event",
      "dataType": {
        "type": "object",
        "class": "Event",
        "members": {
          "min": {
            "type": "float32"
          },
          "max": {
            "type": "float32"
          },
          "clippedMin": {
            "type": "float32"
          },
          "clippedMax": {
            "type": "float32"
          }
        }
      }
    },
    {
      "endpointID": "distortionLevelEvent",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      }
    },
    {
      "endpointID": "rmsDifferenceEvent",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      }
    },
    {
      "endpointID": "truePeakEvent",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      }
    },
    {
      "endpointID": "console",
      "endpointType": "event",
      "dataType": {
        "type": "string"
      },
      "purpose": "console"
    }
  ]
})JSON";

// The extra 1 is the terminating zero: 4030 characters occupy 4031 bytes. The check has to follow
// the definition, because the header declares the array without a bound and sizeof needs the
// complete type. An edit that keeps the length the same passes unnoticed.
static_assert (sizeof (Main::programDetailsJSON) == Main::programDetailsLength + 1);

} // namespace performer
