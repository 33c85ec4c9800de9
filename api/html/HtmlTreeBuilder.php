<?php
// The tree a browser builds from a mail's HTML document, from the tokens of
// HtmlTokenizer, by the standard's tree construction as Chromium runs it:
// its insertion modes (head, body, tables and their text, captions, column
// groups, rows, cells, templates, frameset and what comes after the body),
// the quirks a doctype decides, the stack of open elements and its scopes,
// the list of active formatting elements with its markers and its limit of
// three alike, the adoption agency for misnested formatting, foster
// parenting of what is written between a table's rows, select holding what
// a browser now lets it hold, and foreign content (svg, math) with its
// integration points and the tags that leave it. Scripting is off, as in a
// reader: noscript holds markup.
//
// The tree is a plain DOM document, every element in no namespace (a
// foreign one's name says it is foreign); a template holds its content as
// children. GuardedLexer reads it for the sanitiser. Elements open at
// once are bounded (HtmlBudget::DEPTH), which bounds every climb here.
declare(strict_types=1);

require_once __DIR__ . '/HtmlTokenizer.php';

final class HtmlTreeBuilder
{
    public const HTML = 'http://www.w3.org/1999/xhtml';
    public const SVG = 'http://www.w3.org/2000/svg';
    public const MATH = 'http://www.w3.org/1998/Math/MathML';
    /** What a foreign element's name starts with in the tree (the tokenizer lowers every tag name, so no HTML one does). */
    public const FOREIGN = [self::SVG => 'SVG:', self::MATH => 'MATH:'];
    /** Names the tree holds as written (lower-case ASCII as the tokenizer gives them); any other is an unknown one. */
    private const NAME = '/^[a-z_][a-z0-9_.\-]*(?::[a-z_][a-z0-9_.\-]*)?$/D';

    // Insertion modes.
    private const INITIAL = 0;
    private const BEFORE_HTML = 1;
    private const BEFORE_HEAD = 2;
    private const IN_HEAD = 3;
    private const IN_HEAD_NOSCRIPT = 4;
    private const AFTER_HEAD = 5;
    private const IN_BODY = 6;
    private const TEXT = 7;
    private const IN_TABLE = 8;
    private const IN_TABLE_TEXT = 9;
    private const IN_CAPTION = 10;
    private const IN_COLUMN_GROUP = 11;
    private const IN_TABLE_BODY = 12;
    private const IN_ROW = 13;
    private const IN_CELL = 14;
    private const IN_TEMPLATE = 15;
    private const AFTER_BODY = 16;
    private const IN_FRAMESET = 17;
    private const AFTER_FRAMESET = 18;
    private const AFTER_AFTER_BODY = 19;
    private const AFTER_AFTER_FRAMESET = 20;

    /** Namespaces of open elements. */
    private const NS_HTML = 0;
    private const NS_SVG = 1;
    private const NS_MATH = 2;

    private const BLANKS = "\t\n\f\r ";

    /** The special elements, by key (search is none in Chromium). Keys: an HTML element's name, a foreign one's with its prefix (SVG:, MATH:). */
    private const SPECIAL = ['address' => 1, 'applet' => 1, 'area' => 1, 'article' => 1, 'aside' => 1, 'base' => 1,
        'basefont' => 1, 'bgsound' => 1, 'blockquote' => 1, 'body' => 1, 'br' => 1, 'button' => 1, 'caption' => 1, 'center' => 1,
        'col' => 1, 'colgroup' => 1, 'dd' => 1, 'details' => 1, 'dir' => 1, 'div' => 1, 'dl' => 1, 'dt' => 1, 'embed' => 1,
        'fieldset' => 1, 'figcaption' => 1, 'figure' => 1, 'footer' => 1, 'form' => 1, 'frame' => 1, 'frameset' => 1, 'h1' => 1,
        'h2' => 1, 'h3' => 1, 'h4' => 1, 'h5' => 1, 'h6' => 1, 'head' => 1, 'header' => 1, 'hgroup' => 1, 'hr' => 1, 'html' => 1,
        'iframe' => 1, 'img' => 1, 'input' => 1, 'keygen' => 1, 'li' => 1, 'link' => 1, 'listing' => 1, 'main' => 1,
        'marquee' => 1, 'menu' => 1, 'meta' => 1, 'nav' => 1, 'noembed' => 1, 'noframes' => 1, 'noscript' => 1, 'object' => 1,
        'ol' => 1, 'p' => 1, 'param' => 1, 'plaintext' => 1, 'pre' => 1, 'script' => 1, 'section' => 1,
        'select' => 1, 'source' => 1, 'style' => 1, 'summary' => 1, 'table' => 1, 'tbody' => 1, 'td' => 1, 'template' => 1,
        'textarea' => 1, 'tfoot' => 1, 'th' => 1, 'thead' => 1, 'title' => 1, 'tr' => 1, 'track' => 1, 'ul' => 1, 'wbr' => 1,
        'xmp' => 1, 'MATH:mi' => 1, 'MATH:mo' => 1, 'MATH:mn' => 1, 'MATH:ms' => 1, 'MATH:mtext' => 1,
        'MATH:annotation-xml' => 1, 'SVG:foreignobject' => 1, 'SVG:desc' => 1, 'SVG:title' => 1];
    /** The edges of the default scope (a select is one in Chromium, which lets it hold markup). */
    private const SCOPE = ['applet' => 1, 'caption' => 1, 'html' => 1, 'table' => 1, 'td' => 1, 'th' => 1, 'marquee' => 1,
        'object' => 1, 'template' => 1, 'select' => 1, 'MATH:mi' => 1, 'MATH:mo' => 1, 'MATH:mn' => 1, 'MATH:ms' => 1, 'MATH:mtext' => 1,
        'MATH:annotation-xml' => 1, 'SVG:foreignobject' => 1, 'SVG:desc' => 1, 'SVG:title' => 1];
    private const LIST_SCOPE = self::SCOPE + ['ol' => 1, 'ul' => 1];
    private const BUTTON_SCOPE = self::SCOPE + ['button' => 1];
    private const TABLE_SCOPE = ['html' => 1, 'table' => 1, 'template' => 1];
    private const TABLE_CONTEXT = self::TABLE_SCOPE;
    private const TABLE_BODY_CONTEXT = ['tbody' => 1, 'tfoot' => 1, 'thead' => 1, 'template' => 1, 'html' => 1];
    private const ROW_CONTEXT = ['tr' => 1, 'template' => 1, 'html' => 1];
    /** Elements whose end an end tag of another element implies. */
    private const IMPLIED = ['dd' => 1, 'dt' => 1, 'li' => 1, 'optgroup' => 1, 'option' => 1, 'p' => 1, 'rb' => 1, 'rp' => 1,
        'rt' => 1, 'rtc' => 1];
    private const IMPLIED_ALL = self::IMPLIED + ['caption' => 1, 'colgroup' => 1, 'tbody' => 1, 'td' => 1, 'tfoot' => 1,
        'th' => 1, 'thead' => 1, 'tr' => 1];
    private const HEADINGS = ['h1' => 1, 'h2' => 1, 'h3' => 1, 'h4' => 1, 'h5' => 1, 'h6' => 1];
    private const CELLS = ['td' => 1, 'th' => 1];
    private const TABLE_SECTIONS = ['tbody' => 1, 'thead' => 1, 'tfoot' => 1];
    /** Start tags that end an open p and open a block. */
    private const BLOCKS = ['address' => 1, 'article' => 1, 'aside' => 1, 'blockquote' => 1, 'center' => 1, 'details' => 1,
        'dialog' => 1, 'dir' => 1, 'div' => 1, 'dl' => 1, 'fieldset' => 1, 'figcaption' => 1, 'figure' => 1, 'footer' => 1,
        'header' => 1, 'hgroup' => 1, 'main' => 1, 'menu' => 1, 'nav' => 1, 'ol' => 1, 'p' => 1, 'search' => 1, 'section' => 1,
        'summary' => 1, 'ul' => 1];
    /** End tags that close their element (and what it holds) when it is in scope. */
    private const BLOCK_ENDS = ['address' => 1, 'article' => 1, 'aside' => 1, 'blockquote' => 1, 'button' => 1, 'center' => 1,
        'details' => 1, 'dialog' => 1, 'dir' => 1, 'div' => 1, 'dl' => 1, 'fieldset' => 1, 'figcaption' => 1, 'figure' => 1,
        'footer' => 1, 'header' => 1, 'hgroup' => 1, 'listing' => 1, 'main' => 1, 'menu' => 1, 'nav' => 1, 'ol' => 1, 'pre' => 1,
        'search' => 1, 'section' => 1, 'select' => 1, 'summary' => 1, 'ul' => 1];
    private const FORMATTING = ['b' => 1, 'big' => 1, 'code' => 1, 'em' => 1, 'font' => 1, 'i' => 1, 's' => 1, 'small' => 1,
        'strike' => 1, 'strong' => 1, 'tt' => 1, 'u' => 1];
    private const FORMATTING_ENDS = self::FORMATTING + ['a' => 1, 'nobr' => 1];
    /** What the head holds, wherever its tag is written. */
    private const HEAD_CONTENT = ['base' => 1, 'basefont' => 1, 'bgsound' => 1, 'link' => 1, 'meta' => 1, 'noframes' => 1,
        'script' => 1, 'style' => 1, 'template' => 1, 'title' => 1];
    /** Table parts a start tag in the body ignores. */
    private const TABLE_PARTS = ['caption' => 1, 'col' => 1, 'colgroup' => 1, 'frame' => 1, 'head' => 1, 'tbody' => 1,
        'td' => 1, 'tfoot' => 1, 'th' => 1, 'thead' => 1, 'tr' => 1];
    /** Where text and elements between rows go before the table instead. */
    private const FOSTERING = ['table' => 1, 'tbody' => 1, 'tfoot' => 1, 'thead' => 1, 'tr' => 1];
    /** Start tags that leave foreign content (font only with colour, face or size). */
    private const LEAVE_FOREIGN = ['b' => 1, 'big' => 1, 'blockquote' => 1, 'body' => 1, 'br' => 1, 'center' => 1, 'code' => 1,
        'dd' => 1, 'div' => 1, 'dl' => 1, 'dt' => 1, 'em' => 1, 'embed' => 1, 'h1' => 1, 'h2' => 1, 'h3' => 1, 'h4' => 1, 'h5' => 1,
        'h6' => 1, 'head' => 1, 'hr' => 1, 'i' => 1, 'img' => 1, 'li' => 1, 'listing' => 1, 'menu' => 1, 'meta' => 1, 'nobr' => 1,
        'ol' => 1, 'p' => 1, 'pre' => 1, 'ruby' => 1, 's' => 1, 'small' => 1, 'span' => 1, 'strong' => 1, 'strike' => 1,
        'sub' => 1, 'sup' => 1, 'table' => 1, 'tt' => 1, 'u' => 1, 'ul' => 1, 'var' => 1];
    private const MATH_TEXT_POINTS = ['MATH:mi' => 1, 'MATH:mo' => 1, 'MATH:mn' => 1, 'MATH:ms' => 1, 'MATH:mtext' => 1];
    private const SVG_HTML_POINTS = ['SVG:foreignobject' => 1, 'SVG:desc' => 1, 'SVG:title' => 1];

    /**
     * What the body does with a start tag, for the common cases: opens it,
     * opens it as formatting, ends a p first, opens and closes it, opens a
     * link where none is open, opens a heading, opens a table.
     */
    private const OPENS = 1;
    private const FORMATS = 2;
    private const ENDS_P = 3;
    private const STANDS_ALONE = 4;
    private const LINK = 5;
    private const HEADING = 6;
    private const TABLE = 7;
    private const IN_BODY_START = ['span' => self::OPENS, 'abbr' => self::OPENS, 'acronym' => self::OPENS, 'cite' => self::OPENS,
        'dfn' => self::OPENS, 'kbd' => self::OPENS, 'samp' => self::OPENS, 'var' => self::OPENS, 'q' => self::OPENS,
        'sub' => self::OPENS, 'sup' => self::OPENS, 'label' => self::OPENS, 'ins' => self::OPENS, 'del' => self::OPENS,
        'mark' => self::OPENS, 'time' => self::OPENS, 'bdi' => self::OPENS, 'bdo' => self::OPENS, 'o:p' => self::OPENS,
        'b' => self::FORMATS, 'big' => self::FORMATS, 'code' => self::FORMATS, 'em' => self::FORMATS, 'font' => self::FORMATS,
        'i' => self::FORMATS, 's' => self::FORMATS, 'small' => self::FORMATS, 'strike' => self::FORMATS, 'strong' => self::FORMATS,
        'tt' => self::FORMATS, 'u' => self::FORMATS,
        'address' => self::ENDS_P, 'article' => self::ENDS_P, 'aside' => self::ENDS_P, 'blockquote' => self::ENDS_P,
        'center' => self::ENDS_P, 'details' => self::ENDS_P, 'dialog' => self::ENDS_P, 'dir' => self::ENDS_P, 'div' => self::ENDS_P,
        'dl' => self::ENDS_P, 'fieldset' => self::ENDS_P, 'figcaption' => self::ENDS_P, 'figure' => self::ENDS_P,
        'footer' => self::ENDS_P, 'header' => self::ENDS_P, 'hgroup' => self::ENDS_P, 'main' => self::ENDS_P, 'menu' => self::ENDS_P,
        'nav' => self::ENDS_P, 'ol' => self::ENDS_P, 'p' => self::ENDS_P, 'search' => self::ENDS_P, 'section' => self::ENDS_P,
        'summary' => self::ENDS_P, 'ul' => self::ENDS_P,
        'area' => self::STANDS_ALONE, 'br' => self::STANDS_ALONE, 'embed' => self::STANDS_ALONE, 'img' => self::STANDS_ALONE,
        'keygen' => self::STANDS_ALONE, 'wbr' => self::STANDS_ALONE, 'a' => self::LINK, 'h1' => self::HEADING,
        'h2' => self::HEADING, 'h3' => self::HEADING, 'h4' => self::HEADING, 'h5' => self::HEADING, 'h6' => self::HEADING,
        'table' => self::TABLE];
    /** End tags the body answers, when they name the current node, by closing it alone. */
    private const POPS_IN_BODY = self::BLOCK_ENDS + ['p' => 1, 'li' => 1, 'dd' => 1, 'dt' => 1, 'h1' => 1, 'h2' => 1, 'h3' => 1,
        'h4' => 1, 'h5' => 1, 'h6' => 1, 'span' => 1, 'abbr' => 1, 'acronym' => 1, 'cite' => 1, 'dfn' => 1, 'kbd' => 1,
        'samp' => 1, 'var' => 1, 'q' => 1, 'sub' => 1, 'sup' => 1, 'label' => 1, 'ins' => 1, 'del' => 1, 'mark' => 1,
        'time' => 1, 'bdi' => 1, 'bdo' => 1, 'o:p' => 1];

    /** Tag names some insertion modes treat alike. */
    private const NOSCRIPT_HEAD = ['basefont' => 1, 'bgsound' => 1, 'link' => 1, 'meta' => 1, 'noframes' => 1, 'style' => 1];
    private const TABLE_RESTARTS = ['caption' => 1, 'col' => 1, 'colgroup' => 1, 'tbody' => 1, 'tfoot' => 1, 'thead' => 1];
    private const ROW_RESTARTS = ['caption' => 1, 'col' => 1, 'colgroup' => 1, 'tbody' => 1, 'tfoot' => 1, 'thead' => 1, 'tr' => 1];
    private const CAPTION_IGNORES = ['body' => 1, 'col' => 1, 'colgroup' => 1, 'html' => 1, 'tbody' => 1, 'td' => 1, 'tfoot' => 1, 'th' => 1, 'thead' => 1, 'tr' => 1];
    private const TABLE_BODY_IGNORES = ['body' => 1, 'caption' => 1, 'col' => 1, 'colgroup' => 1, 'html' => 1, 'td' => 1, 'th' => 1, 'tr' => 1];
    private const ROW_IGNORES = ['body' => 1, 'caption' => 1, 'col' => 1, 'colgroup' => 1, 'html' => 1, 'td' => 1, 'th' => 1];
    private const CELL_IGNORES = ['body' => 1, 'caption' => 1, 'col' => 1, 'colgroup' => 1, 'html' => 1];
    private const TABLE_IGNORES = ['body' => 1, 'caption' => 1, 'col' => 1, 'colgroup' => 1, 'html' => 1, 'tbody' => 1, 'td' => 1, 'tfoot' => 1, 'th' => 1, 'thead' => 1, 'tr' => 1];

    /** Public identifiers (and their starts) of doctypes that put a document in quirks mode. */
    private const QUIRKS_PUBLIC = ['-//w3o//dtd w3 html strict 3.0//en//', '-/w3c/dtd html 4.0 transitional/en', 'html'];
    private const QUIRKS_PUBLIC_START = ['+//silmaril//dtd html pro v0r11 19970101//', '-//as//dtd html 3.0 aswedit + extensions//',
        '-//advasoft ltd//dtd html 3.0 aswedit + extensions//', '-//ietf//dtd html 2.0 level 1//', '-//ietf//dtd html 2.0 level 2//',
        '-//ietf//dtd html 2.0 strict level 1//', '-//ietf//dtd html 2.0 strict level 2//', '-//ietf//dtd html 2.0 strict//',
        '-//ietf//dtd html 2.0//', '-//ietf//dtd html 2.1e//', '-//ietf//dtd html 3.0//', '-//ietf//dtd html 3.2 final//',
        '-//ietf//dtd html 3.2//', '-//ietf//dtd html 3//', '-//ietf//dtd html level 0//', '-//ietf//dtd html level 1//',
        '-//ietf//dtd html level 2//', '-//ietf//dtd html level 3//', '-//ietf//dtd html strict level 0//',
        '-//ietf//dtd html strict level 1//', '-//ietf//dtd html strict level 2//', '-//ietf//dtd html strict level 3//',
        '-//ietf//dtd html strict//', '-//ietf//dtd html//', '-//metrius//dtd metrius presentational//',
        '-//microsoft//dtd internet explorer 2.0 html strict//', '-//microsoft//dtd internet explorer 2.0 html//',
        '-//microsoft//dtd internet explorer 2.0 tables//', '-//microsoft//dtd internet explorer 3.0 html strict//',
        '-//microsoft//dtd internet explorer 3.0 html//', '-//microsoft//dtd internet explorer 3.0 tables//',
        '-//netscape comm. corp.//dtd html//', '-//netscape comm. corp.//dtd strict html//',
        "-//o'reilly and associates//dtd html 2.0//", "-//o'reilly and associates//dtd html extended 1.0//",
        "-//o'reilly and associates//dtd html extended relaxed 1.0//", '-//sq//dtd html 2.0 hotmetal + extensions//',
        '-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//',
        '-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//', '-//spyglass//dtd html 2.0 extended//',
        '-//sun microsystems corp.//dtd hotjava html//', '-//sun microsystems corp.//dtd hotjava strict html//',
        '-//w3c//dtd html 3 1995-03-24//', '-//w3c//dtd html 3.2 draft//', '-//w3c//dtd html 3.2 final//', '-//w3c//dtd html 3.2//',
        '-//w3c//dtd html 3.2s draft//', '-//w3c//dtd html 4.0 frameset//', '-//w3c//dtd html 4.0 transitional//',
        '-//w3c//dtd html experimental 19960712//', '-//w3c//dtd html experimental 970421//', '-//w3c//dtd w3 html//',
        '-//w3o//dtd w3 html 3.0//', '-//webtechs//dtd mozilla html 2.0//', '-//webtechs//dtd mozilla html//'];
    private const QUIRKS_WITHOUT_SYSTEM = ['-//w3c//dtd html 4.01 frameset//', '-//w3c//dtd html 4.01 transitional//'];

    private DOMDocument $doc;
    private DOMElement $html;
    private ?DOMElement $head = null;
    private ?DOMElement $form = null;
    /** @var list<DOMElement> open elements, the html element first */
    private array $stack = [];
    /** @var list<string> each open element's key */
    private array $keys = [];
    /** @var list<int> each open element's namespace */
    private array $spaces = [];
    /** @var array<int,true> the open elements as a set, by object id (each is held by the stack) */
    private array $open = [];
    /** @var list<?array{0:DOMElement,1:string,2:array<string,string>}> active formatting elements and their tokens; null is a marker */
    private array $active = [];
    /** @var list<int> the template insertion modes */
    private array $templateModes = [];
    private int $mode = self::INITIAL;
    private int $original = self::INITIAL;
    private bool $quirks = false;
    private bool $framesetOk = true;
    private bool $fostering = false;
    private bool $skipNewline = false;
    /** Text written in a table, held until the next token says where it goes. */
    private string $tableText = '';
    /** The content model the tokenizer reads the next text in. */
    private int $next = HtmlTokenizer::DATA;

    /** @var array<string,string> tag names as the tree holds them */
    private static array $nodeNames = [];
    /** @var array<string,int> how each attribute name is set (attributeKind) */
    private static array $attributeNames = [];

    public function __construct(private readonly int $depth = HtmlBudget::DEPTH)
    {
        $this->doc = new DOMDocument('1.0', 'UTF-8');
        $this->html = $this->doc->createElement('html');
        $this->doc->appendChild($this->html);
    }

    /**
     * The tree of one HTML document.
     *
     * @return array{0:DOMElement,1:DOMElement} its html and body elements (a frameset document's body is empty)
     */
    public static function parse(string $html): array
    {
        $builder = new self();
        (new HtmlTokenizer($html, $builder))->run();
        for ($child = $builder->html->firstChild; $child !== null; $child = $child->nextSibling) {
            if ($child->nodeName === 'body') {
                return [$builder->html, $child];
            }
        }
        return [$builder->html, $builder->doc->createElement('body')];
    }

    /** Whether an element of the tree is a foreign one (svg, math and what they hold). */
    public static function isForeign(DOMElement $element): bool
    {
        $first = $element->nodeName[0] ?? '';
        return ($first === 'S' || $first === 'M') && (str_starts_with($element->nodeName, 'SVG:') || str_starts_with($element->nodeName, 'MATH:'));
    }

    /** Whether the current node is foreign (where `<![CDATA[` opens a section). */
    public function inForeignContent(): bool
    {
        return $this->spaces !== [] && end($this->spaces) !== self::NS_HTML;
    }

    // ---- tokens -------------------------------------------------------------------------

    /**
     * A start tag; returns the content model its element's text is read in.
     *
     * @param array<string,string> $attributes
     */
    public function startTag(string $name, array $attributes, bool $selfClosing): int
    {
        if ($this->mode === self::IN_TABLE_TEXT) {
            $this->flushTableText();
        }
        $this->skipNewline = false;
        $this->next = HtmlTokenizer::DATA;
        // The common cases first, each exactly as its insertion mode's rule has it (the rest below).
        $mode = $this->mode;
        $top = count($this->keys) - 1;
        if ($top > 0 && $this->spaces[$top] === self::NS_HTML) {
            if ($mode === self::IN_BODY || $mode === self::IN_CELL || $mode === self::IN_CAPTION) {
                $kind = self::IN_BODY_START[$name] ?? 0;
                if ($kind === self::OPENS) {
                    $this->reconstructIfNeeded();
                    $this->insert($name, $attributes);
                    return HtmlTokenizer::DATA;
                }
                if ($kind === self::FORMATS) {
                    $this->reconstructIfNeeded();
                    $this->remember($this->insert($name, $attributes), $name, $attributes);
                    return HtmlTokenizer::DATA;
                }
                if ($kind === self::ENDS_P) {
                    $this->closeP();
                    $this->insert($name, $attributes);
                    return HtmlTokenizer::DATA;
                }
                if ($kind === self::STANDS_ALONE) {
                    $this->reconstructIfNeeded();
                    $this->insert($name, $attributes);
                    $this->pop();
                    $this->framesetOk = false;
                    return HtmlTokenizer::DATA;
                }
                if ($kind === self::LINK && $this->activeAfterMarker('a') === null) {
                    $this->reconstructIfNeeded();
                    $this->remember($this->insert($name, $attributes), $name, $attributes);
                    return HtmlTokenizer::DATA;
                }
                if ($kind === self::HEADING) {
                    $this->closeP();
                    if (isset(self::HEADINGS[$this->keys[count($this->keys) - 1]])) {
                        $this->pop();
                    }
                    $this->insert($name, $attributes);
                    return HtmlTokenizer::DATA;
                }
                if ($kind === self::TABLE) {
                    if (!$this->quirks) {
                        $this->closeP();
                    }
                    $this->insert($name, $attributes);
                    $this->framesetOk = false;
                    $this->mode = self::IN_TABLE;
                    return HtmlTokenizer::DATA;
                }
            } elseif ($mode === self::IN_TABLE && $name === 'tr' && $this->keys[$top] === 'table') {
                $this->insert('tbody', []);
                $this->insert($name, $attributes);
                $this->mode = self::IN_ROW;
                return HtmlTokenizer::DATA;
            } elseif ($mode === self::IN_ROW && ($name === 'td' || $name === 'th') && $this->keys[$top] === 'tr') {
                $this->insert($name, $attributes);
                $this->mode = self::IN_CELL;
                $this->active[] = null;
                return HtmlTokenizer::DATA;
            } elseif ($mode === self::IN_TABLE_BODY && $name === 'tr' && isset(self::TABLE_SECTIONS[$this->keys[$top]])) {
                $this->insert($name, $attributes);
                $this->mode = self::IN_ROW;
                return HtmlTokenizer::DATA;
            }
        }
        $this->dispatchStart($name, $attributes, $selfClosing);
        return $this->next;
    }

    public function endTag(string $name): void
    {
        if ($this->mode === self::IN_TABLE_TEXT) {
            $this->flushTableText();
        }
        $this->skipNewline = false;
        $top = count($this->keys) - 1;
        if ($top > 0 && $this->spaces[$top] !== self::NS_HTML) {
            $this->foreignEnd($name);
            return;
        }
        // The current node's own end tag, the common case, each exactly as its insertion mode's rule has it.
        if ($top > 0 && $this->keys[$top] === $name) {
            $mode = $this->mode;
            if ($mode === self::IN_BODY || $mode === self::IN_CELL || $mode === self::IN_CAPTION) {
                if (isset(self::POPS_IN_BODY[$name])) {
                    $this->pop();
                    return;
                }
                $last = count($this->active) - 1;
                if (isset(self::FORMATTING_ENDS[$name]) && $last >= 0 && $this->active[$last] !== null
                    && $this->active[$last][0] === $this->stack[$top]) {
                    $this->pop();
                    array_pop($this->active);
                    return;
                }
            } elseif ($mode === self::IN_ROW && $name === 'tr') {
                $this->pop();
                $this->mode = self::IN_TABLE_BODY;
                return;
            } elseif ($mode === self::IN_TABLE_BODY && isset(self::TABLE_SECTIONS[$name])) {
                $this->pop();
                $this->mode = self::IN_TABLE;
                return;
            } elseif ($mode === self::IN_TABLE && $name === 'table') {
                $this->pop();
                $this->resetMode();
                return;
            }
            if ($mode === self::IN_CELL && ($name === 'td' || $name === 'th')) {
                $this->pop();
                $this->clearToMarker();
                $this->mode = self::IN_ROW;
                return;
            }
        }
        $this->endIn($this->mode, $name);
    }

    /** Reopens closed formatting when there is any to reopen (the test of reconstruct() without its call). */
    private function reconstructIfNeeded(): void
    {
        $n = count($this->active);
        if ($n !== 0 && $this->active[$n - 1] !== null && !isset($this->open[spl_object_id($this->active[$n - 1][0])])) {
            $this->reconstruct();
        }
    }

    /** A comment or a doctype: nothing in the tree, but the end of a run of text. */
    public function comment(): void
    {
        if ($this->mode === self::IN_TABLE_TEXT) {
            $this->flushTableText();
        }
        $this->skipNewline = false;
    }

    public function doctype(string $name, ?string $public, ?string $system, bool $forceQuirks): void
    {
        $this->comment();
        if ($this->mode !== self::INITIAL) {
            return;
        }
        $this->quirks = $forceQuirks || $name !== 'html' || self::quirksDoctype($public, $system);
        $this->mode = self::BEFORE_HTML;
    }

    public function text(string $data): void
    {
        // The common case first: text in the body or a cell among HTML elements, as bodyText() has it.
        $mode = $this->mode;
        $top = count($this->keys) - 1;
        if (($mode === self::IN_BODY || $mode === self::IN_CELL) && !$this->skipNewline && $top > 0
            && $this->spaces[$top] === self::NS_HTML && !str_contains($data, "\0")) {
            $this->reconstructIfNeeded();
            $parent = $this->stack[count($this->stack) - 1];
            $last = $parent->lastChild;
            if ($last instanceof DOMText) {
                $last->appendData($data);
            } else {
                $parent->appendChild($this->doc->createTextNode($data));
            }
            if ($this->framesetOk && strspn($data, self::BLANKS) !== strlen($data)
                && trim(str_replace("\u{FFFD}", '', $data), self::BLANKS) !== '') {
                $this->framesetOk = false;
            }
            return;
        }
        $foreign = $this->spaces !== [] && end($this->spaces) !== self::NS_HTML && !$this->htmlTextHere();
        // A NUL outside foreign content is nothing, in every insertion mode (as Chromium drops it before any),
        // so the line break a pre or a field skips may come after one.
        if (!$foreign && str_contains($data, "\0")) {
            $data = str_replace("\0", '', $data);
            if ($data === '') {
                return;
            }
        }
        if ($this->skipNewline) {
            $this->skipNewline = false;
            if ($data[0] === "\n") {
                $data = substr($data, 1);
            }
        }
        if ($foreign) {
            $data = str_replace("\0", "\u{FFFD}", $data);
            $this->insertText($data);
            if (strspn($data, self::BLANKS) !== strlen($data)) {
                $this->framesetOk = false;
            }
            return;
        }
        while ($data !== '') {
            switch ($this->mode) {
                case self::INITIAL:
                case self::BEFORE_HTML:
                case self::BEFORE_HEAD:
                    $data = substr($data, strspn($data, self::BLANKS));
                    if ($data === '') {
                        return;
                    }
                    $this->anythingElseBeforeBody();
                    break;
                case self::IN_HEAD:
                case self::IN_HEAD_NOSCRIPT:
                case self::AFTER_HEAD:
                    $blank = strspn($data, self::BLANKS);
                    if ($blank > 0) {
                        $this->insertText(substr($data, 0, $blank));
                        $data = substr($data, $blank);
                        if ($data === '') {
                            return;
                        }
                    }
                    $this->anythingElseBeforeBody();
                    break;
                case self::TEXT:
                    $this->insertText($data);
                    return;
                case self::IN_TABLE:
                case self::IN_TABLE_BODY:
                case self::IN_ROW:
                    if (isset(self::FOSTERING[end($this->keys)]) || end($this->keys) === 'template') {
                        $this->original = $this->mode;
                        $this->mode = self::IN_TABLE_TEXT;
                        $this->tableText = '';
                        break;
                    }
                    $this->fostering = true;
                    $this->bodyText($data);
                    $this->fostering = false;
                    return;
                case self::IN_TABLE_TEXT:
                    $this->tableText .= str_contains($data, "\0") ? str_replace("\0", '', $data) : $data;
                    return;
                case self::IN_COLUMN_GROUP:
                    $blank = strspn($data, self::BLANKS);
                    if ($blank > 0) {
                        $this->insertText(substr($data, 0, $blank));
                        $data = substr($data, $blank);
                        break;
                    }
                    if (end($this->keys) !== 'colgroup') {
                        $data = substr($data, 1);   // a character there is nothing
                        break;
                    }
                    $this->pop();
                    $this->mode = self::IN_TABLE;
                    break;
                case self::AFTER_BODY:
                case self::AFTER_AFTER_BODY:
                    $blank = strspn($data, self::BLANKS);
                    if ($blank > 0) {
                        // Blanks after the body go in as they are: Chromium reopens no formatting for them.
                        $this->insertText(substr($data, 0, $blank));
                        $data = substr($data, $blank);
                        break;
                    }
                    $this->mode = self::IN_BODY;
                    break;
                case self::IN_FRAMESET:
                case self::AFTER_FRAMESET:
                case self::AFTER_AFTER_FRAMESET:
                    // Only blanks count there.
                    $blanks = (string) preg_replace('/[^\t\n\f\r ]+/', '', $data);
                    if ($blanks !== '') {
                        $this->insertText($blanks);
                    }
                    return;
                default:   // in body, caption, cell, template
                    $this->bodyText($data);
                    return;
            }
        }
    }

    public function eof(): void
    {
        for ($guard = 0; $guard < 64; $guard++) {
            switch ($this->mode) {
                case self::INITIAL:
                case self::BEFORE_HTML:
                case self::BEFORE_HEAD:
                case self::IN_HEAD:
                case self::IN_HEAD_NOSCRIPT:
                case self::AFTER_HEAD:
                    $this->anythingElseBeforeBody();
                    continue 2;
                case self::TEXT:
                    $this->pop();
                    $this->mode = $this->original;
                    continue 2;
                case self::IN_TABLE_TEXT:
                    $this->flushTableText();
                    continue 2;
                case self::IN_TEMPLATE:
                case self::IN_BODY:
                case self::IN_TABLE:
                case self::IN_CAPTION:
                case self::IN_COLUMN_GROUP:
                case self::IN_TABLE_BODY:
                case self::IN_ROW:
                case self::IN_CELL:
                    if ($this->templateModes === [] || !$this->has('template')) {
                        break 2;
                    }
                    $this->popUntil('template');
                    $this->clearToMarker();
                    array_pop($this->templateModes);
                    $this->resetMode();
                    continue 2;
                default:
                    break 2;
            }
        }
        // Every element still open ends with the text.
        while (count($this->stack) > 1) {
            $this->pop();
        }
    }

    // ---- the dispatcher and foreign content -----------------------------------------------

    /** @param array<string,string> $attributes */
    private function dispatchStart(string $name, array $attributes, bool $selfClosing): void
    {
        if ($this->spaces === [] || end($this->spaces) === self::NS_HTML) {
            $this->startIn($this->mode, $name, $attributes, $selfClosing);
            return;
        }
        $current = end($this->keys);
        if (isset(self::MATH_TEXT_POINTS[$current]) && $name !== 'mglyph' && $name !== 'malignmark'
            || $current === 'MATH:annotation-xml' && $name === 'svg'
            || $this->isHtmlPoint(count($this->stack) - 1)) {
            $this->startIn($this->mode, $name, $attributes, $selfClosing);
            return;
        }
        if (isset(self::LEAVE_FOREIGN[$name])
            || $name === 'font' && (isset($attributes['color']) || isset($attributes['face']) || isset($attributes['size']))) {
            $this->popToHtmlContent();
            $this->startIn($this->mode, $name, $attributes, $selfClosing);
            return;
        }
        $this->insert($name, $attributes, end($this->spaces));
        if ($selfClosing) {
            $this->pop();
        }
    }

    /** Whether text goes by the insertion mode at the current node (an integration point) rather than as foreign text. */
    private function htmlTextHere(): bool
    {
        return isset(self::MATH_TEXT_POINTS[end($this->keys)]) || $this->isHtmlPoint(count($this->stack) - 1);
    }

    private function isHtmlPoint(int $i): bool
    {
        $key = $this->keys[$i];
        if (isset(self::SVG_HTML_POINTS[$key])) {
            return true;
        }
        if ($key !== 'MATH:annotation-xml') {
            return false;
        }
        $encoding = strtolower($this->stack[$i]->getAttribute('encoding'));
        return $encoding === 'text/html' || $encoding === 'application/xhtml+xml';
    }

    /** Pops foreign elements until the current node is HTML or an integration point. */
    private function popToHtmlContent(): void
    {
        while (end($this->spaces) !== self::NS_HTML && !isset(self::MATH_TEXT_POINTS[end($this->keys)])
            && !$this->isHtmlPoint(count($this->stack) - 1)) {
            $this->pop();
        }
    }

    private function foreignEnd(string $name): void
    {
        if ($name === 'br' || $name === 'p') {
            $this->popToHtmlContent();
            $this->endIn($this->mode, $name);
            return;
        }
        for ($i = count($this->stack) - 1; $i > 0; $i--) {
            if ($this->spaces[$i] === self::NS_HTML) {
                $this->endIn($this->mode, $name);
                return;
            }
            $key = $this->keys[$i];
            if (substr($key, strpos($key, ':') + 1) === $name) {
                while (count($this->stack) > $i) {
                    $this->pop();
                }
                return;
            }
        }
    }

    // ---- start tags by insertion mode ---------------------------------------------------

    /** @param array<string,string> $attributes */
    private function startIn(int $mode, string $name, array $attributes, bool $selfClosing): void
    {
        switch ($mode) {
            case self::INITIAL:
                $this->anythingElseBeforeBody();
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case self::BEFORE_HTML:
                if ($name === 'html') {
                    $this->merge($this->html, $attributes);
                    $this->startHtml();
                    $this->mode = self::BEFORE_HEAD;
                    return;
                }
                $this->anythingElseBeforeBody();
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case self::BEFORE_HEAD:
                if ($name === 'html') {
                    $this->startIn(self::IN_BODY, $name, $attributes, $selfClosing);
                    return;
                }
                if ($name === 'head') {
                    $this->head = $this->insert('head', $attributes);
                    $this->mode = self::IN_HEAD;
                    return;
                }
                $this->anythingElseBeforeBody();
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case self::IN_HEAD:
                $this->startInHead($name, $attributes, $selfClosing);
                return;
            case self::IN_HEAD_NOSCRIPT:
                if ($name === 'html') {
                    $this->startIn(self::IN_BODY, $name, $attributes, $selfClosing);
                } elseif (isset(self::NOSCRIPT_HEAD[$name])) {
                    $this->startInHead($name, $attributes, $selfClosing);
                } elseif ($name !== 'head' && $name !== 'noscript') {
                    $this->pop();
                    $this->mode = self::IN_HEAD;
                    $this->dispatchStart($name, $attributes, $selfClosing);
                }
                return;
            case self::AFTER_HEAD:
                if ($name === 'html') {
                    $this->startIn(self::IN_BODY, $name, $attributes, $selfClosing);
                } elseif ($name === 'body') {
                    $this->insert('body', $attributes);
                    $this->framesetOk = false;
                    $this->mode = self::IN_BODY;
                } elseif ($name === 'frameset') {
                    $this->insert('frameset', $attributes);
                    $this->mode = self::IN_FRAMESET;
                } elseif (isset(self::HEAD_CONTENT[$name])) {
                    $this->push($this->head, 'head', self::NS_HTML);
                    $this->startInHead($name, $attributes, $selfClosing);
                    $this->remove($this->head);
                } elseif ($name !== 'head') {
                    $this->anythingElseBeforeBody();
                    $this->dispatchStart($name, $attributes, $selfClosing);
                }
                return;
            case self::TEXT:
                return;   // the tokenizer gives none there
            case self::IN_TABLE:
                $this->startInTable($name, $attributes, $selfClosing);
                return;
            case self::IN_CAPTION:
                if (isset(self::TABLE_PARTS[$name]) && $name !== 'frame' && $name !== 'head') {
                    if ($this->inScope('caption', self::TABLE_SCOPE)) {
                        $this->closeCaption();
                        $this->dispatchStart($name, $attributes, $selfClosing);
                    }
                    return;
                }
                $this->startInBody($name, $attributes, $selfClosing);
                return;
            case self::IN_COLUMN_GROUP:
                if ($name === 'html') {
                    $this->startInBody($name, $attributes, $selfClosing);
                } elseif ($name === 'col') {
                    $this->insert('col', $attributes);
                    $this->pop();
                } elseif ($name === 'template') {
                    $this->startInHead($name, $attributes, $selfClosing);
                } elseif (end($this->keys) === 'colgroup') {
                    $this->pop();
                    $this->mode = self::IN_TABLE;
                    $this->dispatchStart($name, $attributes, $selfClosing);
                }
                return;
            case self::IN_TABLE_BODY:
                if ($name === 'tr') {
                    $this->clearBackTo(self::TABLE_BODY_CONTEXT);
                    $this->insert('tr', $attributes);
                    $this->mode = self::IN_ROW;
                } elseif ($name === 'td' || $name === 'th') {
                    $this->clearBackTo(self::TABLE_BODY_CONTEXT);
                    $this->insert('tr', []);
                    $this->mode = self::IN_ROW;
                    $this->dispatchStart($name, $attributes, $selfClosing);
                } elseif (isset(self::TABLE_RESTARTS[$name])) {
                    if ($this->inScopeAny(self::TABLE_SECTIONS, self::TABLE_SCOPE)) {
                        $this->clearBackTo(self::TABLE_BODY_CONTEXT);
                        $this->pop();
                        $this->mode = self::IN_TABLE;
                        $this->dispatchStart($name, $attributes, $selfClosing);
                    }
                } else {
                    $this->startInTable($name, $attributes, $selfClosing);
                }
                return;
            case self::IN_ROW:
                if ($name === 'td' || $name === 'th') {
                    $this->clearBackTo(self::ROW_CONTEXT);
                    $this->insert($name, $attributes);
                    $this->mode = self::IN_CELL;
                    $this->active[] = null;
                } elseif (isset(self::ROW_RESTARTS[$name])) {
                    if ($this->inScope('tr', self::TABLE_SCOPE)) {
                        $this->endRow();
                        $this->dispatchStart($name, $attributes, $selfClosing);
                    }
                } else {
                    $this->startInTable($name, $attributes, $selfClosing);
                }
                return;
            case self::IN_CELL:
                if (isset(self::TABLE_PARTS[$name]) && $name !== 'frame' && $name !== 'head') {
                    if ($this->inScopeAny(self::CELLS, self::TABLE_SCOPE)) {
                        $this->closeCell();
                        $this->dispatchStart($name, $attributes, $selfClosing);
                    }
                    return;
                }
                $this->startInBody($name, $attributes, $selfClosing);
                return;
            case self::IN_TEMPLATE:
                if (isset(self::HEAD_CONTENT[$name])) {
                    $this->startInHead($name, $attributes, $selfClosing);
                    return;
                }
                $mode = match ($name) {
                    'caption', 'colgroup', 'tbody', 'tfoot', 'thead' => self::IN_TABLE,
                    'col' => self::IN_COLUMN_GROUP,
                    'tr' => self::IN_TABLE_BODY,
                    'td', 'th' => self::IN_ROW,
                    default => self::IN_BODY,
                };
                array_pop($this->templateModes);
                $this->templateModes[] = $mode;
                $this->mode = $mode;
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case self::AFTER_BODY:
            case self::AFTER_AFTER_BODY:
                if ($name === 'html') {
                    $this->startInBody($name, $attributes, $selfClosing);
                    return;
                }
                $this->mode = self::IN_BODY;
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case self::IN_FRAMESET:
                if ($name === 'html') {
                    $this->startInBody($name, $attributes, $selfClosing);
                } elseif ($name === 'frameset') {
                    $this->insert('frameset', $attributes);
                } elseif ($name === 'frame') {
                    $this->insert('frame', $attributes);
                    $this->pop();
                } elseif ($name === 'noframes') {
                    $this->startInHead($name, $attributes, $selfClosing);
                }
                return;
            case self::AFTER_FRAMESET:
            case self::AFTER_AFTER_FRAMESET:
                if ($name === 'html') {
                    $this->startInBody($name, $attributes, $selfClosing);
                } elseif ($name === 'noframes') {
                    $this->startInHead($name, $attributes, $selfClosing);
                }
                return;
            default:
                $this->startInBody($name, $attributes, $selfClosing);
        }
    }

    /** The html element opens (the document's one element, made when the builder began). */
    private function startHtml(): void
    {
        if ($this->stack === []) {
            $this->push($this->html, 'html', self::NS_HTML);
        }
    }

    /** Before the body: the html, head and body elements a document without them still gets, one step at a time. */
    private function anythingElseBeforeBody(): void
    {
        switch ($this->mode) {
            case self::INITIAL:
                $this->quirks = true;
                $this->mode = self::BEFORE_HTML;
                return;
            case self::BEFORE_HTML:
                $this->startHtml();
                $this->mode = self::BEFORE_HEAD;
                return;
            case self::BEFORE_HEAD:
                $this->head = $this->insert('head', []);
                $this->mode = self::IN_HEAD;
                return;
            case self::IN_HEAD:
                $this->pop();
                $this->mode = self::AFTER_HEAD;
                return;
            case self::IN_HEAD_NOSCRIPT:
                $this->pop();
                $this->mode = self::IN_HEAD;
                return;
            case self::AFTER_HEAD:
                $this->insert('body', []);
                $this->mode = self::IN_BODY;
                return;
        }
    }

    /** @param array<string,string> $attributes */
    private function startInHead(string $name, array $attributes, bool $selfClosing): void
    {
        switch ($name) {
            case 'html':
                $this->startInBody($name, $attributes, $selfClosing);
                return;
            case 'base':
            case 'basefont':
            case 'bgsound':
            case 'link':
            case 'meta':
                $this->insert($name, $attributes);
                $this->pop();
                return;
            case 'title':
                $this->rawText($name, $attributes, HtmlTokenizer::RCDATA);
                return;
            case 'noscript':
                // Scripting is off: its content is markup.
                $this->insert($name, $attributes);
                $this->mode = self::IN_HEAD_NOSCRIPT;
                return;
            case 'noframes':
            case 'style':
                $this->rawText($name, $attributes, HtmlTokenizer::RAWTEXT);
                return;
            case 'script':
                $this->rawText($name, $attributes, HtmlTokenizer::SCRIPT);
                return;
            case 'template':
                $this->insert($name, $attributes);
                $this->active[] = null;
                $this->framesetOk = false;
                $this->mode = self::IN_TEMPLATE;
                $this->templateModes[] = self::IN_TEMPLATE;
                return;
            case 'head':
                return;
        }
        $this->anythingElseBeforeBody();
        $this->dispatchStart($name, $attributes, $selfClosing);
    }

    /**
     * An element whose text is raw text, RCDATA or script data, up to its end tag.
     *
     * @param array<string,string> $attributes
     */
    private function rawText(string $name, array $attributes, int $model): void
    {
        $this->insert($name, $attributes);
        $this->next = $model;
        $this->original = $this->mode;
        $this->mode = self::TEXT;
    }

    /** @param array<string,string> $attributes */
    private function startInBody(string $name, array $attributes, bool $selfClosing): void
    {
        if (isset(self::FORMATTING[$name])) {
            $this->reconstruct();
            $this->remember($this->insert($name, $attributes), $name, $attributes);
            return;
        }
        if (isset(self::BLOCKS[$name])) {
            $this->closeP();
            $this->insert($name, $attributes);
            return;
        }
        switch ($name) {
            case 'a':
                $link = $this->activeAfterMarker('a');
                if ($link !== null) {
                    $this->adopt('a');
                    $this->forget($link);
                    if (isset($this->open[spl_object_id($link)])) {
                        $this->remove($link);
                    }
                }
                $this->reconstruct();
                $this->remember($this->insert('a', $attributes), 'a', $attributes);
                return;
            case 'html':
                if (!$this->has('template')) {
                    $this->merge($this->html, $attributes);
                }
                return;
            case 'base':
            case 'basefont':
            case 'bgsound':
            case 'link':
            case 'meta':
            case 'noframes':
            case 'script':
            case 'style':
            case 'template':
            case 'title':
                $this->startInHead($name, $attributes, $selfClosing);
                return;
            case 'body':
                if (count($this->stack) > 1 && $this->keys[1] === 'body' && !$this->has('template')) {
                    $this->framesetOk = false;
                    $this->merge($this->stack[1], $attributes);
                }
                return;
            case 'frameset':
                if (count($this->stack) < 2 || $this->keys[1] !== 'body' || !$this->framesetOk) {
                    return;
                }
                $body = $this->stack[1];
                $body->parentNode?->removeChild($body);
                while (count($this->stack) > 1) {
                    $this->pop();
                }
                $this->insert('frameset', $attributes);
                $this->mode = self::IN_FRAMESET;
                return;
            case 'h1':
            case 'h2':
            case 'h3':
            case 'h4':
            case 'h5':
            case 'h6':
                $this->closeP();
                if (isset(self::HEADINGS[end($this->keys)])) {
                    $this->pop();
                }
                $this->insert($name, $attributes);
                return;
            case 'pre':
            case 'listing':
                $this->closeP();
                $this->insert($name, $attributes);
                $this->skipNewline = true;
                $this->framesetOk = false;
                return;
            case 'form':
                $template = $this->has('template');
                if ($this->form !== null && !$template) {
                    return;
                }
                $this->closeP();
                $form = $this->insert('form', $attributes);
                if (!$template) {
                    $this->form = $form;
                }
                return;
            case 'li':
            case 'dd':
            case 'dt':
                $this->framesetOk = false;
                $kin = $name === 'li' ? ['li' => 1] : ['dd' => 1, 'dt' => 1];
                for ($i = count($this->stack) - 1; $i > 0; $i--) {
                    $key = $this->keys[$i];
                    if (isset($kin[$key])) {
                        $this->generateImpliedEnds($key);
                        $this->popUntil($key);
                        break;
                    }
                    if (isset(self::SPECIAL[$key]) && $key !== 'address' && $key !== 'div' && $key !== 'p') {
                        break;
                    }
                }
                $this->closeP();
                $this->insert($name, $attributes);
                return;
            case 'plaintext':
                $this->closeP();
                $this->insert($name, $attributes);
                $this->next = HtmlTokenizer::PLAINTEXT;
                return;
            case 'button':
                if ($this->inScope('button', self::SCOPE)) {
                    $this->generateImpliedEnds();
                    $this->popUntil('button');
                }
                $this->reconstruct();
                $this->insert($name, $attributes);
                $this->framesetOk = false;
                return;
            case 'nobr':
                $this->reconstruct();
                if ($this->inScope('nobr', self::SCOPE)) {
                    $this->adopt('nobr');
                    $this->reconstruct();
                }
                $this->remember($this->insert($name, $attributes), $name, $attributes);
                return;
            case 'applet':
            case 'marquee':
            case 'object':
                $this->reconstruct();
                $this->insert($name, $attributes);
                $this->active[] = null;
                $this->framesetOk = false;
                return;
            case 'table':
                if (!$this->quirks) {
                    $this->closeP();
                }
                $this->insert($name, $attributes);
                $this->framesetOk = false;
                $this->mode = self::IN_TABLE;
                return;
            case 'area':
            case 'br':
            case 'embed':
            case 'img':
            case 'keygen':
            case 'wbr':
                $this->reconstruct();
                $this->insert($name, $attributes);
                $this->pop();
                $this->framesetOk = false;
                return;
            case 'input':
                if ($this->inScope('select', self::SCOPE)) {
                    $this->popUntil('select');
                }
                $this->reconstruct();
                $this->insert($name, $attributes);
                $this->pop();
                if (strtolower($attributes['type'] ?? '') !== 'hidden') {
                    $this->framesetOk = false;
                }
                return;
            case 'param':
            case 'source':
            case 'track':
                $this->insert($name, $attributes);
                $this->pop();
                return;
            case 'hr':
                $this->closeP();
                if ($this->inScope('select', self::SCOPE)) {
                    $this->generateImpliedEnds();
                }
                $this->insert($name, $attributes);
                $this->pop();
                $this->framesetOk = false;
                return;
            case 'image':
                $this->startInBody('img', $attributes, $selfClosing);
                return;
            case 'textarea':
                $this->rawText($name, $attributes, HtmlTokenizer::RCDATA);
                $this->skipNewline = true;
                $this->framesetOk = false;
                return;
            case 'xmp':
                $this->closeP();
                $this->reconstruct();
                $this->framesetOk = false;
                $this->rawText($name, $attributes, HtmlTokenizer::RAWTEXT);
                return;
            case 'iframe':
                $this->framesetOk = false;
                $this->rawText($name, $attributes, HtmlTokenizer::RAWTEXT);
                return;
            case 'noembed':
                $this->rawText($name, $attributes, HtmlTokenizer::RAWTEXT);
                return;
            case 'select':
                if ($this->inScope('select', self::SCOPE)) {
                    $this->popUntil('select');
                    return;
                }
                $this->reconstruct();
                $this->insert($name, $attributes);
                $this->framesetOk = false;
                return;
            case 'option':
            case 'optgroup':
                if ($this->inScope('select', self::SCOPE)) {
                    $this->generateImpliedEnds($name === 'option' ? 'optgroup' : null);
                } elseif (end($this->keys) === 'option') {
                    $this->pop();
                }
                $this->reconstruct();
                $this->insert($name, $attributes);
                return;
            case 'rb':
            case 'rtc':
                if ($this->inScope('ruby', self::SCOPE)) {
                    $this->generateImpliedEnds();
                }
                $this->insert($name, $attributes);
                return;
            case 'rp':
            case 'rt':
                if ($this->inScope('ruby', self::SCOPE)) {
                    $this->generateImpliedEnds('rtc');
                }
                $this->insert($name, $attributes);
                return;
            case 'math':
            case 'svg':
                $this->reconstruct();
                $this->insert($name, $attributes, $name === 'svg' ? self::NS_SVG : self::NS_MATH);
                if ($selfClosing) {
                    $this->pop();
                }
                return;
        }
        if (isset(self::TABLE_PARTS[$name])) {
            return;
        }
        $this->reconstruct();
        $this->insert($name, $attributes);
    }

    /** @param array<string,string> $attributes */
    private function startInTable(string $name, array $attributes, bool $selfClosing): void
    {
        switch ($name) {
            case 'caption':
                $this->clearBackTo(self::TABLE_CONTEXT);
                $this->active[] = null;
                $this->insert($name, $attributes);
                $this->mode = self::IN_CAPTION;
                return;
            case 'colgroup':
                $this->clearBackTo(self::TABLE_CONTEXT);
                $this->insert($name, $attributes);
                $this->mode = self::IN_COLUMN_GROUP;
                return;
            case 'col':
                $this->clearBackTo(self::TABLE_CONTEXT);
                $this->insert('colgroup', []);
                $this->mode = self::IN_COLUMN_GROUP;
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case 'tbody':
            case 'tfoot':
            case 'thead':
                $this->clearBackTo(self::TABLE_CONTEXT);
                $this->insert($name, $attributes);
                $this->mode = self::IN_TABLE_BODY;
                return;
            case 'td':
            case 'th':
            case 'tr':
                $this->clearBackTo(self::TABLE_CONTEXT);
                $this->insert('tbody', []);
                $this->mode = self::IN_TABLE_BODY;
                $this->dispatchStart($name, $attributes, $selfClosing);
                return;
            case 'table':
                if ($this->inScope('table', self::TABLE_SCOPE)) {
                    $this->popUntil('table');
                    $this->resetMode();
                    $this->dispatchStart($name, $attributes, $selfClosing);
                }
                return;
            case 'style':
            case 'script':
            case 'template':
                $this->startInHead($name, $attributes, $selfClosing);
                return;
            case 'input':
                if (strtolower($attributes['type'] ?? '') === 'hidden') {
                    $this->insert($name, $attributes);
                    $this->pop();
                    return;
                }
                break;
            case 'form':
                // As Chromium: a form there stands alone, and a template lets a second one be.
                $template = $this->has('template');
                if ($this->form === null || $template) {
                    $form = $this->insert($name, $attributes);
                    $this->pop();
                    $this->form = $template ? $this->form : $form;
                }
                return;
        }
        $this->fostering = true;
        $this->startInBody($name, $attributes, $selfClosing);
        $this->fostering = false;
    }

    // ---- end tags by insertion mode -----------------------------------------------------

    private function endIn(int $mode, string $name): void
    {
        switch ($mode) {
            case self::INITIAL:
                $this->anythingElseBeforeBody();
                $this->endIn($this->mode, $name);
                return;
            case self::BEFORE_HTML:
            case self::BEFORE_HEAD:
                if ($name === 'head' || $name === 'body' || $name === 'html' || $name === 'br') {
                    $this->anythingElseBeforeBody();
                    $this->endIn($this->mode, $name);
                }
                return;
            case self::IN_HEAD:
                $this->endInHead($name);
                return;
            case self::IN_HEAD_NOSCRIPT:
                if ($name === 'noscript') {
                    $this->pop();
                    $this->mode = self::IN_HEAD;
                } elseif ($name === 'br') {
                    $this->pop();
                    $this->mode = self::IN_HEAD;
                    $this->endIn($this->mode, $name);
                }
                return;
            case self::AFTER_HEAD:
                if ($name === 'template') {
                    $this->endInHead($name);
                } elseif ($name === 'body' || $name === 'html' || $name === 'br') {
                    $this->anythingElseBeforeBody();
                    $this->endIn($this->mode, $name);
                }
                return;
            case self::TEXT:
                $this->pop();
                $this->mode = $this->original;
                return;
            case self::IN_TABLE:
                $this->endInTable($name);
                return;
            case self::IN_CAPTION:
                if ($name === 'caption' || $name === 'table') {
                    if ($this->inScope('caption', self::TABLE_SCOPE)) {
                        $this->closeCaption();
                        if ($name === 'table') {
                            $this->endIn($this->mode, $name);
                        }
                    }
                } elseif (!isset(self::CAPTION_IGNORES[$name])) {
                    $this->endInBody($name);
                }
                return;
            case self::IN_COLUMN_GROUP:
                if ($name === 'colgroup') {
                    if (end($this->keys) === 'colgroup') {
                        $this->pop();
                        $this->mode = self::IN_TABLE;
                    }
                } elseif ($name === 'template') {
                    $this->endInHead($name);
                } elseif ($name !== 'col' && end($this->keys) === 'colgroup') {
                    $this->pop();
                    $this->mode = self::IN_TABLE;
                    $this->endIn($this->mode, $name);
                }
                return;
            case self::IN_TABLE_BODY:
                if (isset(self::TABLE_SECTIONS[$name])) {
                    if ($this->inScope($name, self::TABLE_SCOPE)) {
                        $this->clearBackTo(self::TABLE_BODY_CONTEXT);
                        $this->pop();
                        $this->mode = self::IN_TABLE;
                    }
                } elseif ($name === 'table') {
                    if ($this->inScopeAny(self::TABLE_SECTIONS, self::TABLE_SCOPE)) {
                        $this->clearBackTo(self::TABLE_BODY_CONTEXT);
                        $this->pop();
                        $this->mode = self::IN_TABLE;
                        $this->endIn($this->mode, $name);
                    }
                } elseif (!isset(self::TABLE_BODY_IGNORES[$name])) {
                    $this->endInTable($name);
                }
                return;
            case self::IN_ROW:
                if ($name === 'tr') {
                    if ($this->inScope('tr', self::TABLE_SCOPE)) {
                        $this->endRow();
                    }
                } elseif ($name === 'table') {
                    if ($this->inScope('tr', self::TABLE_SCOPE)) {
                        $this->endRow();
                        $this->endIn($this->mode, $name);
                    }
                } elseif (isset(self::TABLE_SECTIONS[$name])) {
                    if ($this->inScope($name, self::TABLE_SCOPE) && $this->inScope('tr', self::TABLE_SCOPE)) {
                        $this->endRow();
                        $this->endIn($this->mode, $name);
                    }
                } elseif (!isset(self::ROW_IGNORES[$name])) {
                    $this->endInTable($name);
                }
                return;
            case self::IN_CELL:
                if ($name === 'td' || $name === 'th') {
                    if ($this->inScope($name, self::TABLE_SCOPE)) {
                        $this->generateImpliedEnds();
                        $this->popUntil($name);
                        $this->clearToMarker();
                        $this->mode = self::IN_ROW;
                    }
                } elseif ($name === 'table' || $name === 'tr' || isset(self::TABLE_SECTIONS[$name])) {
                    if ($this->inScope($name, self::TABLE_SCOPE)) {
                        $this->closeCell();
                        $this->endIn($this->mode, $name);
                    }
                } elseif (!isset(self::CELL_IGNORES[$name])) {
                    $this->endInBody($name);
                }
                return;
            case self::IN_TEMPLATE:
                if ($name === 'template') {
                    $this->endInHead($name);
                }
                return;
            case self::AFTER_BODY:
                if ($name === 'html') {
                    $this->mode = self::AFTER_AFTER_BODY;
                    return;
                }
                $this->mode = self::IN_BODY;
                $this->endIn($this->mode, $name);
                return;
            case self::AFTER_AFTER_BODY:
                $this->mode = self::IN_BODY;
                $this->endIn($this->mode, $name);
                return;
            case self::IN_FRAMESET:
                if ($name === 'frameset' && end($this->keys) !== 'html') {
                    $this->pop();
                    if (end($this->keys) !== 'frameset') {
                        $this->mode = self::AFTER_FRAMESET;
                    }
                }
                return;
            case self::AFTER_FRAMESET:
                if ($name === 'html') {
                    $this->mode = self::AFTER_AFTER_FRAMESET;
                }
                return;
            case self::AFTER_AFTER_FRAMESET:
                return;
            default:
                $this->endInBody($name);
        }
    }

    private function endInHead(string $name): void
    {
        if ($name === 'head') {
            $this->pop();
            $this->mode = self::AFTER_HEAD;
        } elseif ($name === 'body' || $name === 'html' || $name === 'br') {
            $this->anythingElseBeforeBody();
            $this->endIn($this->mode, $name);
        } elseif ($name === 'template' && $this->has('template')) {
            $this->generateImpliedEnds(null, true);
            $this->popUntil('template');
            $this->clearToMarker();
            array_pop($this->templateModes);
            $this->resetMode();
        }
    }

    private function endInTable(string $name): void
    {
        if ($name === 'table') {
            if ($this->inScope('table', self::TABLE_SCOPE)) {
                $this->popUntil('table');
                $this->resetMode();
            }
            return;
        }
        if (isset(self::TABLE_IGNORES[$name])) {
            return;
        }
        if ($name === 'template') {
            $this->endInHead($name);
            return;
        }
        $this->fostering = true;
        $this->endInBody($name);
        $this->fostering = false;
    }

    private function endInBody(string $name): void
    {
        if (isset(self::FORMATTING_ENDS[$name])) {
            $this->adopt($name);
            return;
        }
        if (isset(self::BLOCK_ENDS[$name])) {
            if ($this->inScope($name, self::SCOPE)) {
                $this->generateImpliedEnds();
                $this->popUntil($name);
            }
            return;
        }
        switch ($name) {
            case 'template':
                $this->endInHead($name);
                return;
            case 'body':
            case 'html':
                if ($this->inScope('body', self::SCOPE)) {
                    $this->mode = self::AFTER_BODY;
                    if ($name === 'html') {
                        $this->endIn($this->mode, $name);
                    }
                }
                return;
            case 'form':
                if (!$this->has('template')) {
                    $form = $this->form;
                    $this->form = null;
                    if ($form === null || !$this->elementInScope($form)) {
                        return;
                    }
                    $this->generateImpliedEnds();
                    $this->remove($form);
                    return;
                }
                if ($this->inScope('form', self::SCOPE)) {
                    $this->generateImpliedEnds();
                    $this->popUntil('form');
                }
                return;
            case 'p':
                if (!$this->inScope('p', self::BUTTON_SCOPE)) {
                    $this->insert('p', []);
                }
                $this->generateImpliedEnds('p');
                $this->popUntil('p');
                return;
            case 'li':
                if ($this->inScope('li', self::LIST_SCOPE)) {
                    $this->generateImpliedEnds('li');
                    $this->popUntil('li');
                }
                return;
            case 'dd':
            case 'dt':
                if ($this->inScope($name, self::SCOPE)) {
                    $this->generateImpliedEnds($name);
                    $this->popUntil($name);
                }
                return;
            case 'h1':
            case 'h2':
            case 'h3':
            case 'h4':
            case 'h5':
            case 'h6':
                if ($this->inScopeAny(self::HEADINGS, self::SCOPE)) {
                    $this->generateImpliedEnds();
                    while (!isset(self::HEADINGS[end($this->keys)])) {
                        $this->pop();
                    }
                    $this->pop();
                }
                return;
            case 'applet':
            case 'marquee':
            case 'object':
                if ($this->inScope($name, self::SCOPE)) {
                    $this->generateImpliedEnds();
                    $this->popUntil($name);
                    $this->clearToMarker();
                }
                return;
            case 'br':
                $this->startInBody('br', [], false);
                return;
        }
        $this->anyOtherEnd($name);
    }

    private function anyOtherEnd(string $name): void
    {
        for ($i = count($this->stack) - 1; $i > 0; $i--) {
            $key = $this->keys[$i];
            if ($key === $name) {
                $this->generateImpliedEnds($name);
                while (count($this->stack) > $i) {
                    $this->pop();
                }
                return;
            }
            if (isset(self::SPECIAL[$key])) {
                return;
            }
        }
    }

    // ---- tables -------------------------------------------------------------------------

    /** Text held in a table goes before it when any of it is more than blanks, else into it. */
    private function flushTableText(): void
    {
        $text = $this->tableText;
        $this->tableText = '';
        $this->mode = $this->original;
        if ($text === '') {
            return;
        }
        if (strspn($text, self::BLANKS) !== strlen($text)) {
            $this->fostering = true;
            $this->bodyText($text);
            $this->fostering = false;
        } else {
            $this->insertText($text);
        }
    }

    /** @param array<string,int> $context */
    private function clearBackTo(array $context): void
    {
        while (!isset($context[end($this->keys)])) {
            $this->pop();
        }
    }

    private function closeCaption(): void
    {
        $this->generateImpliedEnds();
        $this->popUntil('caption');
        $this->clearToMarker();
        $this->mode = self::IN_TABLE;
    }

    private function closeCell(): void
    {
        $this->generateImpliedEnds();
        while (!isset(self::CELLS[end($this->keys)])) {
            $this->pop();
        }
        $this->pop();
        $this->clearToMarker();
        $this->mode = self::IN_ROW;
    }

    private function endRow(): void
    {
        $this->clearBackTo(self::ROW_CONTEXT);
        $this->pop();
        $this->mode = self::IN_TABLE_BODY;
    }

    /** The insertion mode that fits the open elements. */
    private function resetMode(): void
    {
        for ($i = count($this->stack) - 1; $i >= 0; $i--) {
            $key = $this->keys[$i];
            $mode = match ($key) {
                'td', 'th' => $i > 0 ? self::IN_CELL : null,
                'tr' => self::IN_ROW,
                'tbody', 'thead', 'tfoot' => self::IN_TABLE_BODY,
                'caption' => self::IN_CAPTION,
                'colgroup' => self::IN_COLUMN_GROUP,
                'table' => self::IN_TABLE,
                'template' => end($this->templateModes) ?: self::IN_TEMPLATE,
                'head' => $i > 0 ? self::IN_HEAD : null,
                'body' => self::IN_BODY,
                'frameset' => self::IN_FRAMESET,
                'html' => $this->head === null ? self::BEFORE_HEAD : self::AFTER_HEAD,
                default => null,
            };
            if ($mode !== null) {
                $this->mode = $mode;
                return;
            }
        }
        $this->mode = self::IN_BODY;
    }

    // ---- the stack of open elements -----------------------------------------------------

    private function has(string $key): bool
    {
        return in_array($key, $this->keys, true);
    }

    /** Whether an HTML element named $name is open within the scope whose edges are $edges. */
    private function inScope(string $name, array $edges): bool
    {
        for ($i = count($this->keys) - 1; $i >= 0; $i--) {
            $key = $this->keys[$i];
            if ($key === $name) {
                return true;
            }
            if (isset($edges[$key])) {
                return false;
            }
        }
        return false;
    }

    /** @param array<string,int> $names */
    private function inScopeAny(array $names, array $edges): bool
    {
        for ($i = count($this->keys) - 1; $i >= 0; $i--) {
            $key = $this->keys[$i];
            if (isset($names[$key])) {
                return true;
            }
            if (isset($edges[$key])) {
                return false;
            }
        }
        return false;
    }

    private function elementInScope(DOMElement $element): bool
    {
        for ($i = count($this->stack) - 1; $i >= 0; $i--) {
            if ($this->stack[$i] === $element) {
                return true;
            }
            if (isset(self::SCOPE[$this->keys[$i]])) {
                return false;
            }
        }
        return false;
    }

    private function closeP(): void
    {
        if ($this->inScope('p', self::BUTTON_SCOPE)) {
            $this->generateImpliedEnds('p');
            $this->popUntil('p');
        }
    }

    private function generateImpliedEnds(?string $except = null, bool $thoroughly = false): void
    {
        $implied = $thoroughly ? self::IMPLIED_ALL : self::IMPLIED;
        while (isset($implied[$key = end($this->keys)]) && $key !== $except) {
            $this->pop();
        }
    }

    private function popUntil(string $key): void
    {
        while ($this->stack !== []) {
            $popped = end($this->keys);
            $this->pop();
            if ($popped === $key) {
                return;
            }
        }
    }

    private function push(DOMElement $element, string $key, int $space): void
    {
        $this->stack[] = $element;
        $this->keys[] = $key;
        $this->spaces[] = $space;
        $this->open[spl_object_id($element)] = true;
    }

    private function pop(): void
    {
        if (count($this->stack) > 1) {
            $element = array_pop($this->stack);
            unset($this->open[spl_object_id($element)]);
            if (array_pop($this->keys) === 'option') {
                $this->optionDone($element);
            }
            array_pop($this->spaces);
        }
    }

    /**
     * A select's chosen option, once parsed, is copied into the select's
     * selectedcontent, which shows it (the first option, or the last marked
     * selected, in a select of one choice).
     */
    private function optionDone(DOMElement $option): void
    {
        // Its select: the nearest one above it, with no datalist, hr, option or second optgroup between.
        $select = $option->parentNode;
        $groups = 0;
        while ($select instanceof DOMElement && $select->nodeName !== 'select') {
            $name = $select->nodeName;
            if ($name === 'datalist' || $name === 'hr' || $name === 'option' || $name === 'optgroup' && ++$groups > 1) {
                return;
            }
            $select = $select->parentNode;
        }
        if (!$select instanceof DOMElement || $select->hasAttribute('multiple')) {
            return;
        }
        for ($up = $select->parentNode; $up instanceof DOMElement; $up = $up->parentNode) {
            if ($up->nodeName === 'option' || $up->nodeName === 'select') {
                return;   // a select inside an option or another select shows none (as Chromium)
            }
        }
        $shown = $select->getElementsByTagName('selectedcontent')->item(0);
        if ($shown === null) {
            return;
        }
        if (!$option->hasAttribute('selected')) {
            // Chosen only as the first option, with none marked selected.
            foreach ($select->getElementsByTagName('option') as $other) {
                if ($other !== $option) {
                    return;
                }
            }
        }
        while ($shown->firstChild !== null) {
            $shown->removeChild($shown->firstChild);
        }
        foreach ($option->childNodes as $child) {
            $shown->appendChild($child->cloneNode(true));
        }
    }

    /** Takes an element off the stack wherever it is. */
    private function remove(DOMElement $element): void
    {
        $at = array_search($element, $this->stack, true);
        if ($at !== false) {
            array_splice($this->stack, $at, 1);
            array_splice($this->keys, $at, 1);
            array_splice($this->spaces, $at, 1);
            unset($this->open[spl_object_id($element)]);
        }
    }

    // ---- inserting ------------------------------------------------------------------------

    /**
     * Where a node goes: the current node's end (or $target's), or, while
     * fostering in a table, before the table (or in the template or element
     * that holds it).
     *
     * @return array{0:DOMNode,1:?DOMNode} the parent and the node to insert before
     */
    private function place(?int $target = null): array
    {
        $target ??= count($this->stack) - 1;
        if (!$this->fostering || !isset(self::FOSTERING[$this->keys[$target]])) {
            return [$this->stack[$target], null];
        }
        $table = $template = -1;
        for ($i = count($this->stack) - 1; $i >= 0 && ($table < 0 || $template < 0); $i--) {
            if ($table < 0 && $this->keys[$i] === 'table') {
                $table = $i;
            } elseif ($template < 0 && $this->keys[$i] === 'template') {
                $template = $i;
            }
        }
        if ($template > $table) {
            return [$this->stack[$template], null];
        }
        if ($table < 0) {
            return [$this->stack[0], null];
        }
        $element = $this->stack[$table];
        return $element->parentNode !== null ? [$element->parentNode, $element] : [$this->stack[$table - 1], null];
    }

    /** Text in the body: reconstructed formatting around it, NULs dropped. */
    private function bodyText(string $data): void
    {
        if (str_contains($data, "\0")) {
            $data = str_replace("\0", '', $data);
            if ($data === '') {
                return;
            }
        }
        $this->reconstruct();
        $this->insertText($data);
        // Replacement characters leave a frameset possible, as in Chromium.
        if ($this->framesetOk && strspn($data, self::BLANKS) !== strlen($data)
            && trim(str_replace("\u{FFFD}", '', $data), self::BLANKS) !== '') {
            $this->framesetOk = false;
        }
    }

    private function insertText(string $data): void
    {
        [$parent, $before] = $this->place();
        $last = $before === null ? $parent->lastChild : $before->previousSibling;
        if ($last instanceof DOMText) {
            $last->appendData($data);
        } else {
            $parent->insertBefore($this->doc->createTextNode($data), $before);
        }
    }

    /**
     * A new element at the place for it, pushed on the stack.
     *
     * @param array<string,string> $attributes
     */
    private function insert(string $name, array $attributes, int $space = self::NS_HTML): DOMElement
    {
        if (count($this->stack) - 2 >= $this->depth) {
            throw new SanitizerBudgetExceeded('nesting');
        }
        $key = $space === self::NS_HTML ? $name : ($space === self::NS_SVG ? 'SVG:' : 'MATH:') . $name;
        $element = $this->create($key, $name, $space, $attributes);
        if ($this->fostering) {
            [$parent, $before] = $this->place();
            $parent->insertBefore($element, $before);
        } else {
            $this->stack[count($this->stack) - 1]->appendChild($element);
        }
        $this->stack[] = $element;
        $this->keys[] = $key;
        $this->spaces[] = $space;
        $this->open[spl_object_id($element)] = true;
        return $element;
    }

    /**
     * In no namespace (the DOM's namespaces cost time with every element a
     * document holds): a foreign element's name carries its own, in capitals
     * no tag name has. A name no DOM can hold is an element nobody knows.
     *
     * @param array<string,string> $attributes
     */
    private function create(string $key, string $name, int $space, array $attributes): DOMElement
    {
        $nodeName = self::$nodeNames[$key] ??= ($space === self::NS_HTML ? '' : ($space === self::NS_SVG ? 'SVG:' : 'MATH:'))
            . (preg_match(self::NAME, $name) === 1 ? $name : 'pelago-unknown');
        $element = $this->doc->createElement($nodeName);
        foreach ($attributes as $attribute => $value) {
            $attribute = (string) $attribute;
            $plain = self::$attributeNames[$attribute] ??= self::attributeKind($attribute);
            if ($plain === 1) {
                $element->setAttributeNS(null, $attribute, $value);   // (setAttribute() makes an object to return)
            } elseif ($plain === 2) {
                $element->setAttributeNode(new DOMAttr($attribute, $value));
            }
        }
        return $element;
    }

    /** @param array<string,string> $attributes the attributes not yet on the element are added */
    private function merge(DOMElement $element, array $attributes): void
    {
        foreach ($attributes as $name => $value) {
            $name = (string) $name;
            if ((self::$attributeNames[$name] ??= self::attributeKind($name)) !== 0 && !$element->hasAttribute($name)) {
                $element->setAttributeNode(new DOMAttr($name, $value));
            }
        }
    }

    /**
     * How an attribute is set, as an HTML parser sets it (by its written
     * name, in no namespace): 1 plainly; 2 as a node of its own (a name
     * with a colon or one of xmlns, which the DOM would otherwise read as
     * a namespace); 0 not at all (a name no DOM can hold names nothing the
     * sanitiser keeps).
     */
    private static function attributeKind(string $name): int
    {
        if (preg_match(self::NAME, $name) !== 1) {
            return 0;
        }
        return str_contains($name, ':') || str_starts_with($name, 'xmlns') ? 2 : 1;
    }

    // ---- active formatting elements -------------------------------------------------------

    /** The last formatting element named $name after the list's last marker, or null. */
    private function activeAfterMarker(string $name): ?DOMElement
    {
        for ($i = count($this->active) - 1; $i >= 0 && $this->active[$i] !== null; $i--) {
            if ($this->active[$i][1] === $name) {
                return $this->active[$i][0];
            }
        }
        return null;
    }

    private function activeIndex(DOMElement $element): int
    {
        for ($i = count($this->active) - 1; $i >= 0; $i--) {
            if ($this->active[$i] !== null && $this->active[$i][0] === $element) {
                return $i;
            }
        }
        return -1;
    }

    private function forget(DOMElement $element): void
    {
        $at = $this->activeIndex($element);
        if ($at >= 0) {
            array_splice($this->active, $at, 1);
        }
    }

    /**
     * A formatting element on the list; a fourth alike (name and attributes)
     * after the last marker drops the earliest of them.
     *
     * @param array<string,string> $attributes
     */
    private function remember(DOMElement $element, string $name, array $attributes): void
    {
        $alike = 0;
        $earliest = -1;
        for ($i = count($this->active) - 1; $i >= 0 && $this->active[$i] !== null; $i--) {
            [, $other, $theirs] = $this->active[$i];
            if ($other === $name && self::sameAttributes($attributes, $theirs)) {
                $alike++;
                $earliest = $i;
            }
        }
        if ($alike >= 3) {
            array_splice($this->active, $earliest, 1);
        }
        $this->active[] = [$element, $name, $attributes];
    }

    /** @param array<string,string> $a @param array<string,string> $b */
    private static function sameAttributes(array $a, array $b): bool
    {
        if (count($a) !== count($b)) {
            return false;
        }
        foreach ($a as $name => $value) {
            if (!isset($b[$name]) || $b[$name] !== $value) {
                return false;
            }
        }
        return true;
    }

    /** Formatting elements closed by a block's end are opened again before what follows, with their attributes. */
    private function reconstruct(): void
    {
        $n = count($this->active);
        if ($n === 0 || $this->active[$n - 1] === null || isset($this->open[spl_object_id($this->active[$n - 1][0])])) {
            return;
        }
        $i = $n - 1;
        while ($i > 0 && $this->active[$i - 1] !== null && !isset($this->open[spl_object_id($this->active[$i - 1][0])])) {
            $i--;
        }
        for (; $i < $n; $i++) {
            [, $name, $attributes] = $this->active[$i];
            $this->active[$i] = [$this->insert($name, $attributes), $name, $attributes];
        }
    }

    private function clearToMarker(): void
    {
        while ($this->active !== [] && array_pop($this->active) !== null) {
        }
    }

    /**
     * The end of a formatting element, by the standard's adoption agency:
     * the blocks opened inside it move out of it, each keeping a copy of the
     * formatting around what it holds.
     */
    private function adopt(string $name): void
    {
        $current = count($this->stack) - 1;
        if ($this->keys[$current] === $name && $this->activeIndex($this->stack[$current]) < 0) {
            $this->pop();
            return;
        }
        for ($round = 0; $round < 8; $round++) {
            $formatting = $this->activeAfterMarker($name);
            if ($formatting === null) {
                $this->anyOtherEnd($name);
                return;
            }
            $at = array_search($formatting, $this->stack, true);
            if ($at === false) {
                $this->forget($formatting);
                return;
            }
            if (!$this->elementInScope($formatting)) {
                return;
            }
            $furthest = -1;
            for ($i = $at + 1, $n = count($this->stack); $i < $n; $i++) {
                if (isset(self::SPECIAL[$this->keys[$i]])) {
                    $furthest = $i;
                    break;
                }
            }
            if ($furthest < 0) {
                while (count($this->stack) > $at) {
                    $this->pop();
                }
                $this->forget($formatting);
                return;
            }
            $common = $at - 1;
            $block = $this->stack[$furthest];
            $bookmark = $this->activeIndex($formatting);
            $node = $last = $block;
            $nodeAt = $furthest;
            for ($inner = 1; ; $inner++) {
                $nodeAt--;
                $node = $this->stack[$nodeAt];
                if ($node === $formatting) {
                    break;
                }
                $entry = $this->activeIndex($node);
                if ($inner > 3 && $entry >= 0) {
                    array_splice($this->active, $entry, 1);
                    if ($entry < $bookmark) {
                        $bookmark--;
                    }
                    $entry = -1;
                }
                if ($entry < 0) {
                    array_splice($this->stack, $nodeAt, 1);
                    array_splice($this->keys, $nodeAt, 1);
                    array_splice($this->spaces, $nodeAt, 1);
                    unset($this->open[spl_object_id($node)]);
                    $furthest--;
                    continue;
                }
                [, $entryName, $entryAttributes] = $this->active[$entry];
                $copy = $this->create($entryName, $entryName, self::NS_HTML, $entryAttributes);
                $this->active[$entry] = [$copy, $entryName, $entryAttributes];
                unset($this->open[spl_object_id($node)]);
                $this->stack[$nodeAt] = $copy;
                $this->open[spl_object_id($copy)] = true;
                $node = $copy;
                if ($last === $block) {
                    $bookmark = $entry + 1;
                }
                $node->appendChild($last);
                $last = $node;
            }
            // The last node goes where the common ancestor takes it (before the table, where that is one).
            $fostering = $this->fostering;
            $this->fostering = true;
            [$parent, $before] = $this->place($common);
            $this->fostering = $fostering;
            $parent->insertBefore($last, $before);
            $formattingEntry = $this->active[$this->activeIndex($formatting)];
            [, $formattingName, $formattingAttributes] = $formattingEntry;
            $copy = $this->create($formattingName, $formattingName, self::NS_HTML, $formattingAttributes);
            while ($block->firstChild !== null) {
                $copy->appendChild($block->firstChild);
            }
            $block->appendChild($copy);
            $old = $this->activeIndex($formatting);
            array_splice($this->active, $old, 1);
            if ($old < $bookmark) {
                $bookmark--;
            }
            array_splice($this->active, $bookmark, 0, [[$copy, $formattingName, $formattingAttributes]]);
            $this->remove($formatting);
            $blockAt = array_search($block, $this->stack, true);
            array_splice($this->stack, $blockAt + 1, 0, [$copy]);
            array_splice($this->keys, $blockAt + 1, 0, [$formattingName]);
            array_splice($this->spaces, $blockAt + 1, 0, [self::NS_HTML]);
            $this->open[spl_object_id($copy)] = true;
        }
    }

    /** Whether a doctype puts the document in quirks mode (every other difference of limited quirks is none to the tree). */
    private static function quirksDoctype(?string $public, ?string $system): bool
    {
        $public = $public === null ? null : strtolower($public);
        $system = $system === null ? null : strtolower($system);
        if ($public !== null) {
            if (in_array($public, self::QUIRKS_PUBLIC, true)) {
                return true;
            }
            foreach (self::QUIRKS_PUBLIC_START as $start) {
                if (str_starts_with($public, $start)) {
                    return true;
                }
            }
            if ($system === null) {
                foreach (self::QUIRKS_WITHOUT_SYSTEM as $start) {
                    if (str_starts_with($public, $start)) {
                        return true;
                    }
                }
            }
        }
        return $system === 'http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd';
    }
}
