#pragma once

#include "foundation/XmlElement.h"

#include <QString>

struct _xmpp_stanza_t; // libstrophe's parsed element

namespace tarnel::xmpp {

// A stanza libstrophe parsed, as our element. Namespaces are inherited the way XML inherits them (libstrophe
// keeps a declaration only where the namespace changes); attributes come with their local names, namespace
// declarations are not attributes; character data is joined into the element's one text.
// The null element when the stanza nests deeper than XmlElement::kMaxDepth, the limit of our own parser.
XmlElement elementFromStropheStanza(::_xmpp_stanza_t *stanza, const QString &inheritedNamespace);

} // namespace tarnel::xmpp
