<?php
// The HTML tokenizer the reader's tree is built from: the standard's states,
// as a browser runs them, for everything that decides where a tag starts and
// ends and what is text (tag and attribute names up to a blank, a slash or
// a >; attributes in end tags, quoted values across any >; raw text, RCDATA
// and script data with its escaped states, ended only by their own end tag;
// comments and bogus comments (each the end of a run of text), the doctype
// (whose identifiers decide the quirks mode), CDATA in foreign content;
// character references with the legacy forms a browser still reads). The
// library's own tokenizer reads several of these differently from a browser
// (a > inside a quoted attribute of an end tag, script data escapes, a name
// ending at a vertical tab), so the tree builder (HtmlTreeBuilder) is fed
// from here. Tokens go straight to the builder; one pass, linear in the text.
declare(strict_types=1);

require_once __DIR__ . '/SanitizerGuard.php';

final class HtmlTokenizer
{
    /** Content models, as the tree builder sets them after a start tag. */
    public const DATA = 0;
    public const RCDATA = 1;
    public const RAWTEXT = 2;
    public const SCRIPT = 3;
    public const PLAINTEXT = 4;

    /** The standard's blanks inside tags (carriage returns are line feeds by now). */
    private const BLANKS = "\t\n\f ";
    /**
     * The attributes of a tag as the standard's states read them: blanks and
     * slashes between them; a name up to a blank, a slash, a > or an = (an =
     * first being part of it); an = after a name opens a value, quoted or up
     * to a blank or a >. Each step possessive: no going back, linear.
     */
    private const ATTRIBUTES = '((?>[\t\n\f /]*+(?:=[^\t\n\f />=]*+|[^\t\n\f />=]++)'
        . '(?:[\t\n\f ]*+=[\t\n\f ]*+(?:"[^"]*+"|\'[^\']*+\'|(?!["\'])[^\t\n\f >]*+)|(?![\t\n\f ]*+=)))*+)';
    /** A tag from its name to its >: the name (1), its attributes (2), what stands before the > (3: a slash there closes the tag itself). */
    private const TAG = '~\G([^\t\n\f />]*+)' . self::ATTRIBUTES . '([\t\n\f /]*+)>~';
    /** An ordinary start or end tag at its `<`: the slash of an end tag (1), then as TAG (2, 3, 4). */
    private const TAG_AT = '~\G<(/?)([a-zA-Z][^\t\n\f />]*+)' . self::ATTRIBUTES . '([\t\n\f /]*+)>~';
    /** One attribute of those TAG matched: its name (1) and its value (2, 3 or 4). */
    private const ATTRIBUTE = '~[\t\n\f /]*+(=[^\t\n\f />=]*+|[^\t\n\f />=]++)'
        . '(?:[\t\n\f ]*+=[\t\n\f ]*+(?:"([^"]*+)"|\'([^\']*+)\'|([^\t\n\f >]*+)))?~';
    private const ALPHA = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
    private const ALNUM = self::ALPHA . '0123456789';

    /** Named references a browser reads without their semicolon (the standard's legacy list). */
    private const LEGACY = ['AElig', 'AMP', 'Aacute', 'Acirc', 'Agrave', 'Aring', 'Atilde', 'Auml', 'COPY', 'Ccedil', 'ETH',
        'Eacute', 'Ecirc', 'Egrave', 'Euml', 'GT', 'Iacute', 'Icirc', 'Igrave', 'Iuml', 'LT', 'Ntilde', 'Oacute', 'Ocirc',
        'Ograve', 'Oslash', 'Otilde', 'Ouml', 'QUOT', 'REG', 'THORN', 'Uacute', 'Ucirc', 'Ugrave', 'Uuml', 'Yacute', 'aacute',
        'acirc', 'acute', 'aelig', 'agrave', 'amp', 'aring', 'atilde', 'auml', 'brvbar', 'ccedil', 'cedil', 'cent', 'copy',
        'curren', 'deg', 'divide', 'eacute', 'ecirc', 'egrave', 'eth', 'euml', 'frac12', 'frac14', 'frac34', 'gt', 'iacute',
        'icirc', 'iexcl', 'igrave', 'iquest', 'iuml', 'laquo', 'lt', 'macr', 'micro', 'middot', 'nbsp', 'not', 'ntilde',
        'oacute', 'ocirc', 'ograve', 'ordf', 'ordm', 'oslash', 'otilde', 'ouml', 'para', 'plusmn', 'pound', 'quot', 'raquo',
        'reg', 'sect', 'shy', 'sup1', 'sup2', 'sup3', 'szlig', 'thorn', 'times', 'uacute', 'ucirc', 'ugrave', 'uml', 'uuml',
        'yacute', 'yen', 'yuml'];
    /** Numeric references to C1 controls read as windows-1252, as a browser reads them. */
    private const C1 = [0x80 => 0x20AC, 0x82 => 0x201A, 0x83 => 0x0192, 0x84 => 0x201E, 0x85 => 0x2026, 0x86 => 0x2020,
        0x87 => 0x2021, 0x88 => 0x02C6, 0x89 => 0x2030, 0x8A => 0x0160, 0x8B => 0x2039, 0x8C => 0x0152, 0x8E => 0x017D,
        0x91 => 0x2018, 0x92 => 0x2019, 0x93 => 0x201C, 0x94 => 0x201D, 0x95 => 0x2022, 0x96 => 0x2013, 0x97 => 0x2014,
        0x98 => 0x02DC, 0x99 => 0x2122, 0x9A => 0x0161, 0x9B => 0x203A, 0x9C => 0x0153, 0x9E => 0x017E, 0x9F => 0x0178];

    private string $s;
    private int $n;
    private int $p = 0;
    private int $mode = self::DATA;
    /** The element whose end tag ends raw text, RCDATA or script data. */
    private string $until = '';
    /** Text read and not yet handed on. */
    private string $text = '';

    /** @var array<string,int> longest legacy name first, by its first letter */
    private static array $legacy = [];

    public function __construct(string $html, private readonly HtmlTreeBuilder $builder)
    {
        // The standard's input: every CR LF and lone CR is a line feed.
        $this->s = str_contains($html, "\r") ? str_replace(["\r\n", "\r"], "\n", $html) : $html;
        $this->n = strlen($this->s);
    }

    public function run(): void
    {
        while ($this->p < $this->n) {
            match ($this->mode) {
                self::DATA => $this->data(),
                self::RCDATA, self::RAWTEXT => $this->rawText(),
                self::SCRIPT => $this->scriptData(),
                default => $this->plainText(),
            };
        }
        $this->flush();
        $this->builder->eof();
    }

    /**
     * Data: text up to each `<`, its references read, and the tags that
     * start there. An ordinary start or end tag is read here at once (one
     * match: the tag states of TAG), anything else by the states one by one.
     */
    private function data(): void
    {
        $s = $this->s;
        $n = $this->n;
        $p = $this->p;
        while ($p < $n) {
            $lt = strpos($s, '<', $p);
            $end = $lt === false ? $n : $lt;
            if ($end > $p) {
                $run = substr($s, $p, $end - $p);
                $this->text .= str_contains($run, '&') ? $this->decode($run, false) : $run;
                $p = $end;
                if ($lt === false) {
                    break;
                }
            }
            $c = $s[$p + 1] ?? '';
            if (($c === '/' ? ctype_alpha($s[$p + 2] ?? '') : ctype_alpha($c)) && preg_match(self::TAG_AT, $s, $m, 0, $p) === 1) {
                $p += strlen($m[0]);
                $name = self::name($m[2]);
                if ($this->text !== '') {
                    $text = $this->text;
                    $this->text = '';
                    $this->builder->text($text);
                }
                if ($m[1] !== '') {
                    $this->builder->endTag($name);
                    continue;
                }
                $attributes = $m[3] === '' ? [] : $this->attributesOf($m[3]);
                $mode = $this->builder->startTag($name, $attributes, $m[4] !== '' && $m[4][-1] === '/');
                if ($mode !== self::DATA) {
                    $this->mode = $mode;
                    $this->until = $name;
                    break;
                }
                continue;
            }
            $this->p = $p;
            $this->tagOpen();
            $p = $this->p;
            if ($this->mode !== self::DATA) {
                break;
            }
        }
        $this->p = $p;
    }

    /** At a `<` in data. */
    private function tagOpen(): void
    {
        $s = $this->s;
        $c = $s[$this->p + 1] ?? '';
        if ($c === '!') {
            $this->markupDeclaration();
        } elseif ($c === '/') {
            $this->endTagOpen();
        } elseif ($c !== '' && strspn($c, self::ALPHA) === 1) {
            $this->startTag();
        } elseif ($c === '?') {
            $this->bogusComment($this->p + 1);
        } elseif ($c === "\0") {
            // Chromium reads a NUL right after a `<` as a replacement character, where one in text is nothing.
            $this->text .= "<\u{FFFD}";
            $this->p += 2;
        } else {
            $this->text .= '<';
            $this->p++;
        }
    }

    private function startTag(): void
    {
        $attributes = [];
        $selfClosing = false;
        $name = $this->tag($this->p + 1, $attributes, $selfClosing);
        if ($name === null) {
            return;   // the end of the text inside a tag: no tag
        }
        $this->flush();
        $mode = $this->builder->startTag($name, $attributes, $selfClosing);
        if ($mode !== self::DATA) {
            $this->mode = $mode;
            $this->until = $name;
        }
    }

    /** At `</`. */
    private function endTagOpen(): void
    {
        $at = $this->p + 2;
        $c = $this->s[$at] ?? '';
        if ($c === '') {
            $this->text .= '</';
            $this->p = $this->n;
            return;
        }
        if ($c === '>') {
            $this->p = $at + 1;   // `</>` is nothing
            return;
        }
        if (strspn($c, self::ALPHA) !== 1) {
            $this->bogusComment($at);
            return;
        }
        // An end tag's attributes are read like a start tag's (a quoted > ends nothing), then dropped.
        $ignored = null;
        $selfClosing = false;
        $name = $this->tag($at, $ignored, $selfClosing);
        if ($name !== null) {
            $this->flush();
            $this->builder->endTag($name);
        }
    }

    /**
     * The tag whose name starts at $at, up to its >: its name, and its
     * attributes (the first of each name) where $attributes is an array.
     * Null when the text ends first (the tag is none). One match of the
     * standard's tag states for the whole tag, each step possessive (no
     * going back, linear); the states one by one where the match cannot be
     * made (the text ends in the tag, or a tag too long for the matcher).
     *
     * @param ?array<string,string> $attributes
     */
    private function tag(int $at, ?array &$attributes, bool &$selfClosing): ?string
    {
        if (preg_match(self::TAG, $this->s, $m, 0, $at) !== 1) {
            $len = strcspn($this->s, self::BLANKS . '/>', $at);
            $name = self::name(substr($this->s, $at, $len));
            $this->p = $at + $len;
            $read = [];
            if (!$this->attributes($read, $selfClosing)) {
                return null;
            }
            if ($attributes !== null) {
                $attributes = $read;
            }
            return $name;
        }
        $this->p = $at + strlen($m[0]);
        $selfClosing = $m[3] !== '' && $m[3][-1] === '/';
        if ($attributes !== null && $m[2] !== '') {
            $attributes = $this->attributesOf($m[2]);
        }
        return self::name($m[1]);
    }

    /**
     * The attributes TAG matched, the first of each name kept, values with their references read.
     *
     * @return array<string,string>
     */
    private function attributesOf(string $matched): array
    {
        $count = preg_match_all(self::ATTRIBUTE, $matched, $all, PREG_SET_ORDER | PREG_UNMATCHED_AS_NULL);
        if ($count > HtmlBudget::ATTRIBUTES_PER_ELEMENT) {
            throw new SanitizerBudgetExceeded('attributes per element');
        }
        $attributes = [];
        foreach ($all as $one) {
            $name = self::name($one[1]);
            if (isset($attributes[$name])) {
                continue;
            }
            $value = $one[2] ?? $one[3] ?? $one[4] ?? '';
            if ($value !== '' && str_contains($value, '&')) {
                $value = $this->decode($value, true);
            }
            $attributes[$name] = str_contains($value, "\0") ? str_replace("\0", "\u{FFFD}", $value) : $value;
        }
        return $attributes;
    }

    /**
     * The attributes of a tag up to its >, the first of each name kept.
     * False when the text ends first (the tag is none).
     *
     * @param array<string,string> $attributes
     */
    private function attributes(array &$attributes, bool &$selfClosing): bool
    {
        $s = $this->s;
        $n = $this->n;
        $count = 0;
        while (true) {
            $this->p += strspn($s, self::BLANKS, $this->p);
            if ($this->p >= $n) {
                return false;
            }
            $c = $s[$this->p];
            if ($c === '>') {
                $this->p++;
                return true;
            }
            if ($c === '/') {
                $this->p++;
                if (($s[$this->p] ?? '') === '>') {
                    $this->p++;
                    $selfClosing = true;
                    return true;
                }
                continue;   // a slash elsewhere is nothing
            }
            // A name runs to a blank, a slash, a > or an =; an = first is part of it.
            $from = $this->p;
            $len = ($c === '=' ? 1 : 0) + strcspn($s, self::BLANKS . '/>=', $from + ($c === '=' ? 1 : 0));
            $name = self::name(substr($s, $from, $len));
            $this->p = $from + $len;
            $this->p += strspn($s, self::BLANKS, $this->p);
            $value = '';
            if (($s[$this->p] ?? '') === '=') {
                $this->p++;
                $this->p += strspn($s, self::BLANKS, $this->p);
                $q = $s[$this->p] ?? '';
                if ($q === '"' || $q === "'") {
                    $close = strpos($s, $q, $this->p + 1);
                    if ($close === false) {
                        $this->p = $n;
                        return false;
                    }
                    $value = $this->decode(substr($s, $this->p + 1, $close - $this->p - 1), true);
                    $this->p = $close + 1;
                } elseif ($q !== '>') {
                    $len = strcspn($s, self::BLANKS . '>', $this->p);
                    $value = $this->decode(substr($s, $this->p, $len), true);
                    $this->p += $len;
                }
            }
            if (++$count > HtmlBudget::ATTRIBUTES_PER_ELEMENT) {
                throw new SanitizerBudgetExceeded('attributes per element');
            }
            $attributes[$name] ??= str_contains($value, "\0") ? str_replace("\0", "\u{FFFD}", $value) : $value;
        }
    }

    /** `<!`: a comment, the doctype, CDATA in foreign content, or a bogus comment. */
    private function markupDeclaration(): void
    {
        $s = $this->s;
        $at = $this->p + 2;
        if (substr_compare($s, '--', $at, 2) === 0) {
            $this->flush();
            $this->builder->comment();
            $this->p = self::commentEnd($s, $at + 2);
            return;
        }
        if ($this->n - $at >= 7 && substr_compare($s, 'DOCTYPE', $at, 7, true) === 0) {
            $this->doctype($at + 7);
            return;
        }
        if (substr_compare($s, '[CDATA[', $at, 7) === 0 && $this->builder->inForeignContent()) {
            $end = strpos($s, ']]>', $at + 7);
            $this->text .= substr($s, $at + 7, ($end === false ? $this->n : $end) - $at - 7);
            $this->p = $end === false ? $this->n : $end + 3;
            return;
        }
        $this->bogusComment($at);
    }

    /** A bogus comment from $at: up to the next >, or the end of the text. */
    private function bogusComment(int $at): void
    {
        $this->flush();
        $this->builder->comment();
        $end = strpos($this->s, '>', $at);
        $this->p = $end === false ? $this->n : $end + 1;
    }

    /**
     * A doctype from just after its keyword, which ends at its first > in
     * every state: its name and identifiers decide the quirks mode.
     */
    private function doctype(int $at): void
    {
        $s = $this->s;
        $end = strpos($s, '>', $at);
        $this->p = $end === false ? $this->n : $end + 1;
        $body = substr($s, $at, ($end === false ? $this->n : $end) - $at);
        $quirks = $end === false;
        $p = strspn($body, self::BLANKS);
        $len = strcspn($body, self::BLANKS, $p);
        $name = self::name(substr($body, $p, $len));
        $quirks = $quirks || $name === '';
        $p += $len;
        $p += strspn($body, self::BLANKS, $p);
        $ids = [null, null];
        $keyword = strtolower(substr($body, $p, 6));
        if ($p < strlen($body) && $keyword !== 'public' && $keyword !== 'system') {
            $quirks = true;
        } elseif ($p < strlen($body)) {
            $p += 6;
            $which = $keyword === 'public' ? 0 : 1;
            for ($read = 0; $read < 2 - $which; $read++) {
                $p += strspn($body, self::BLANKS, $p);
                $q = $body[$p] ?? '';
                if ($q !== '"' && $q !== "'") {
                    // No identifier: a missing one where one is due, anything else is a bogus rest.
                    $quirks = $quirks || $read === 0 || $q !== '';
                    break;
                }
                $close = strpos($body, $q, $p + 1);
                if ($close === false) {
                    $quirks = true;   // cut by the >
                }
                $ids[$which + $read] = str_replace("\0", "\u{FFFD}", substr($body, $p + 1, ($close === false ? strlen($body) : $close) - $p - 1));
                if ($close === false) {
                    break;
                }
                $p = $close + 1;
            }
        }
        $this->flush();
        $this->builder->doctype($name, $ids[0], $ids[1], $quirks);
    }

    /**
     * Where a comment whose text starts at $from ends: <!--> and <!---> are
     * whole, any other ends at its first --> or --!>, or runs to the end.
     */
    public static function commentEnd(string $s, int $from): int
    {
        if (($s[$from] ?? '') === '>') {
            return $from + 1;
        }
        if (substr_compare($s, '->', $from, 2) === 0) {
            return $from + 2;
        }
        return preg_match('/--!?>/', $s, $m, PREG_OFFSET_CAPTURE, $from) === 1 ? $m[0][1] + strlen($m[0][0]) : strlen($s);
    }

    /** RCDATA (references read) or raw text, up to the element's own end tag. */
    private function rawText(): void
    {
        $end = $this->appropriateEnd($this->p);
        $chunk = substr($this->s, $this->p, ($end ?? $this->n) - $this->p);
        $chunk = str_replace("\0", "\u{FFFD}", $chunk);
        $this->text .= $this->mode === self::RCDATA ? $this->decode($chunk, false) : $chunk;
        $this->p = $end ?? $this->n;
        if ($end !== null) {
            $this->mode = self::DATA;
            $this->endTagOpen();
        }
    }

    /** Where the end tag of the element in raw text starts at or after $from: `</name` and a blank, a slash or a >. */
    private function appropriateEnd(int $from): ?int
    {
        $probe = '</' . $this->until;
        $len = strlen($probe);
        while (($at = stripos($this->s, $probe, $from)) !== false) {
            $next = $this->s[$at + $len] ?? '';
            if ($next !== '' && strpbrk($next, self::BLANKS . '/>') !== false) {
                return $at;
            }
            $from = $at + 2;
        }
        return null;
    }

    /**
     * Script data with the standard's escaped and double-escaped states: a
     * `<!--` opens an escape in which `<script>` nests a second one, and only
     * the end tag outside that ends the script. What a script holds is never
     * drawn: only where it ends matters.
     */
    private function scriptData(): void
    {
        $s = $this->s;
        $n = $this->n;
        $p = $this->p;
        $state = 'data';
        $end = null;
        while ($p < $n && $end === null) {
            if ($state === 'data') {
                $lt = strpos($s, '<', $p);
                if ($lt === false) {
                    $p = $n;
                    break;
                }
                $p = $lt + 1;
                if (($s[$p] ?? '') === '/' && $this->isScriptEnd($p + 1)) {
                    $end = $lt;
                } elseif (substr_compare($s, '!--', $p, 3) === 0) {
                    $p += 3;
                    $state = 'escaped-dash-dash';
                }
                continue;
            }
            if ($state === 'escaped' || $state === 'double') {
                $k = strcspn($s, '-<', $p);
                $p += $k;
                if ($p >= $n) {
                    break;
                }
                $c = $s[$p++];
                if ($c === '-') {
                    $state .= '-dash';
                    continue;
                }
            } else {
                $c = $s[$p++];
                $double = str_starts_with($state, 'double');
                if ($c === '-') {
                    $state = ($double ? 'double' : 'escaped') . '-dash-dash';
                    continue;
                }
                if ($c === '>' && str_ends_with($state, 'dash-dash')) {
                    $state = 'data';
                    continue;
                }
                if ($c !== '<') {
                    $state = $double ? 'double' : 'escaped';
                    continue;
                }
            }
            // A `<` in an escape.
            $double = str_starts_with($state, 'double');
            $state = $double ? 'double' : 'escaped';
            if (!$double && ($s[$p] ?? '') === '/' && $this->isScriptEnd($p + 1)) {
                $end = $p - 1;
                continue;
            }
            $slash = $double && ($s[$p] ?? '') === '/' ? 1 : 0;
            $letters = strspn($s, self::ALPHA, $p + $slash);
            if ($letters === 0 || $double && $slash === 0) {
                continue;
            }
            $after = $s[$p + $slash + $letters] ?? '';
            if ($after !== '' && strpbrk($after, self::BLANKS . '/>') !== false
                && strtolower(substr($s, $p + $slash, $letters)) === 'script') {
                $state = $double ? 'escaped' : 'double';
            }
            $p += $slash + $letters;
        }
        $this->text .= str_replace("\0", "\u{FFFD}", substr($s, $this->p, ($end ?? $n) - $this->p));
        $this->p = $end ?? $n;
        if ($end !== null) {
            $this->mode = self::DATA;
            $this->endTagOpen();
        }
    }

    /** Whether `script` and a blank, slash or > follow at $at (any case). */
    private function isScriptEnd(int $at): bool
    {
        if ($this->n - $at < 7 || substr_compare($this->s, 'script', $at, 6, true) !== 0) {
            return false;
        }
        return strpbrk($this->s[$at + 6], self::BLANKS . '/>') !== false;
    }

    private function plainText(): void
    {
        $this->text .= str_replace("\0", "\u{FFFD}", substr($this->s, $this->p));
        $this->p = $this->n;
    }

    /** Hands the text read so far to the builder (which decides what a NUL in data is). */
    private function flush(): void
    {
        if ($this->text !== '') {
            $text = $this->text;
            $this->text = '';
            $this->builder->text($text);
        }
    }

    /** A tag or attribute name: ASCII letters in lower case, a NUL as the replacement character. */
    private static function name(string $raw): string
    {
        $name = strtolower($raw);
        return str_contains($name, "\0") ? str_replace("\0", "\u{FFFD}", $name) : $name;
    }

    /** Text with its character references read (in an attribute value when $inAttribute). */
    private function decode(string $raw, bool $inAttribute): string
    {
        if (!str_contains($raw, '&')) {
            return $raw;
        }
        $out = '';
        $p = 0;
        $n = strlen($raw);
        while ($p < $n) {
            $k = strcspn($raw, '&', $p);
            $out .= substr($raw, $p, $k);
            $p += $k;
            if ($p < $n) {
                [$text, $length] = self::referenceAt($raw, $p, $inAttribute);
                $out .= $text;
                $p += $length;
            }
        }
        return $out;
    }

    /**
     * The character reference at the `&` at $at in $s: what it stands for
     * and how many bytes it takes (an `&` that starts none stands for itself).
     *
     * @return array{0:string,1:int}
     */
    public static function referenceAt(string $s, int $at, bool $inAttribute): array
    {
        $c = $s[$at + 1] ?? '';
        if ($c === '#') {
            $hex = ($s[$at + 2] ?? '') === 'x' || ($s[$at + 2] ?? '') === 'X';
            $from = $at + 2 + ($hex ? 1 : 0);
            $digits = strspn($s, $hex ? '0123456789abcdefABCDEF' : '0123456789', $from);
            if ($digits === 0) {
                return ['&', 1];
            }
            $run = ltrim(substr($s, $from, $digits), '0');
            $code = strlen($run) > 8 ? 0x110000 : ($run === '' ? 0 : ($hex ? hexdec($run) : (int) $run));
            $length = $from + $digits - $at + (($s[$from + $digits] ?? '') === ';' ? 1 : 0);
            return [self::codePoint((int) $code), $length];
        }
        $run = strspn($s, self::ALNUM, $at + 1);
        if ($run === 0) {
            return ['&', 1];
        }
        $name = substr($s, $at + 1, $run);
        if (($s[$at + 1 + $run] ?? '') === ';') {
            $entity = '&' . $name . ';';
            $decoded = html_entity_decode($entity, ENT_QUOTES | ENT_HTML5 | ENT_SUBSTITUTE, 'UTF-8');
            if ($decoded !== $entity) {
                return [$decoded, $run + 2];
            }
        }
        // The longest legacy name the run starts with, if any.
        foreach (self::legacyNames($name[0]) as $legacy => $length) {
            if ($length <= $run && strncmp($name, $legacy, $length) === 0) {
                $next = $s[$at + 1 + $length] ?? '';
                if ($inAttribute && $next !== '' && ($next === '=' || strspn($next, self::ALNUM) === 1)) {
                    return ['&', 1];   // in an attribute, `&copy=` stays as written
                }
                return [html_entity_decode('&' . $legacy . ';', ENT_QUOTES | ENT_HTML5, 'UTF-8'), $length + 1];
            }
        }
        return ['&', 1];
    }

    /** @return array<string,int> the legacy names starting with $first, longest first */
    private static function legacyNames(string $first): array
    {
        if (self::$legacy === []) {
            $all = [];
            foreach (self::LEGACY as $legacy) {
                $all[$legacy[0]][$legacy] = strlen($legacy);
            }
            foreach ($all as &$names) {
                arsort($names);
            }
            self::$legacy = $all;
        }
        return self::$legacy[$first] ?? [];
    }

    /** A numeric reference's character, with the standard's replacements. */
    private static function codePoint(int $code): string
    {
        if ($code === 0 || $code > 0x10FFFF || ($code >= 0xD800 && $code <= 0xDFFF)) {
            return "\u{FFFD}";
        }
        return mb_chr(self::C1[$code] ?? $code, 'UTF-8') ?: "\u{FFFD}";
    }
}
