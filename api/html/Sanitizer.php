<?php
// HTML sanitising of message bodies with the vendored HTML Purifier, on the
// tree a browser builds of each document (HtmlTreeBuilder): its default
// policy, our settings, our rules inside links (SanitizerLinks:
// a link shows its text), and its definition cache in the data folder (the
// archive itself is read-only), and formatting carried into table cells
// (SanitizerTables). Nothing else cleans HTML. Its work on each
// body is bounded from inside its own pass (SanitizerGuard), its data:
// pictures included (GuardedDataScheme).
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once __DIR__ . '/SanitizerGuard.php';

final class HtmlSanitizer
{
    /** Schemes a link or image may keep; everything else loses its URL. */
    public const ALLOWED_SCHEMES = ['http' => true, 'https' => true, 'mailto' => true, 'data' => true, 'cid' => true];

    /** Names our additions to the library's definition in its cache: raise the revision when they change. */
    private const DEFINITION_ID = 'pelago-mail';
    private const DEFINITION_REV = 2;   // 2: our classes in it lost their Imap prefix (a definition of 1 names classes no longer here)

    /** Proprietary properties not kept: opacity (old engines' names) and the old engines' filters. */
    private const FORBIDDEN_PROPRIETARY = ['-moz-opacity' => true, '-khtml-opacity' => true, 'filter' => true];

    private static ?string $libraryDir = null;

    /**
     * Sanitises one HTML body. Throws SanitizerBudgetExceeded when the
     * body takes more work than $guard allows, and when the library is
     * missing; never returns unsanitised HTML.
     */
    public static function sanitize(string $html, ?SanitizerGuard $guard = null): string
    {
        return self::purify($html, $guard, true);
    }

    /**
     * The library's policy alone, without our rules inside links: how a body
     * would look without them, for comparing the two. No request reaches it.
     */
    public static function sanitizeWithoutLinkRules(string $html): string
    {
        return self::purify($html, null, false);
    }

    private static function purify(string $html, ?SanitizerGuard $guard, bool $linkRules): string
    {
        if ($html === '') {
            return '';
        }
        self::load();
        require_once __DIR__ . '/HtmlParts.php';
        require_once __DIR__ . '/HtmlTreeBuilder.php';
        require_once __DIR__ . '/HtmlLines.php';
        require_once __DIR__ . '/SanitizerHooks.php';
        require_once __DIR__ . '/SanitizerTables.php';
        require_once __DIR__ . '/SanitizerLinks.php';
        require_once __DIR__ . '/SanitizerPictures.php';
        $guard ??= new SanitizerGuard();
        // The registry is the library's own, one per process: this body's guard counts this body's pictures.
        HTMLPurifier_URISchemeRegistry::instance()->register('data', new GuardedDataScheme($guard));
        $config = HTMLPurifier_Config::createDefault();
        $cache = $linkRules ? self::cacheDir() : null;
        if ($cache !== null) {
            $config->set('Cache.SerializerPath', $cache);
            $config->set('Cache.SerializerPermissions', 0700);
        } else {
            $config->set('Cache.DefinitionImpl', null);
        }
        $config->set('URI.AllowedSchemes', self::ALLOWED_SCHEMES);
        $config->set('Attr.EnableID', true);
        // Rounded corners are among the library's proprietary properties; the others there fade or filter what is drawn.
        $config->set('CSS.Proprietary', true);
        $config->set('CSS.ForbiddenProperties', self::FORBIDDEN_PROPRIETARY);
        $config->set('Core.LexerImpl', new GuardedLexer($guard));
        // Its lexer reads the tree a browser builds of each document (GuardedLexer): none of the library's own cuts.
        $config->set('Core.ConvertDocumentToFragment', false);
        $config->set('AutoFormat.Custom', [new GuardInjector($guard), $linkRules ? new LinkInjector() : new CellCarryInjector()]);
        $config->set('HTML.DefinitionID', $linkRules ? self::DEFINITION_ID : self::DEFINITION_ID . '-without-link-rules');
        $config->set('HTML.DefinitionRev', self::DEFINITION_REV);
        // Built once and cached: the raw definition is offered only when the cache has none.
        $def = $config->maybeGetRawHTMLDefinition();
        if ($def !== null && $linkRules) {
            $def->info_attr_transform_post['pelago-links'] = new LinkAttributes();
        }
        self::allowLinkBoxes($config);
        $purifier = new GuardedPurifier($config, $guard);
        // An old rule of the library's keeps pictures and font sizes out of preformatted text by dropping
        // them with all they hold; a browser draws them there (a font left open is carried into a pre).
        $config->getHTMLDefinition()->info['pre']->excludes = [];

        // The library predates PHP 8.2; a deprecation notice from its own files
        // must not reach a reply or the log. Everything else passes on.
        $dir = self::$libraryDir;
        $previous = null;
        $previous = set_error_handler(static function (int $level, string $msg, string $file = '', int $line = 0) use ($dir, &$previous): bool {
            if (($level === E_DEPRECATED || $level === E_USER_DEPRECATED) && $dir !== null && str_starts_with($file, $dir)) {
                return true;
            }
            return is_callable($previous) ? (bool) $previous($level, $msg, $file, $line) : false;
        });
        try {
            return $purifier->purify($html);
        } finally {
            restore_error_handler();
        }
    }

    /**
     * A link keeps display:inline-block or block, and nothing else gains a
     * display: a button made of a padded link in a table cell then draws its
     * padding inside its own line, where without it the padding paints over
     * the line above and takes the clicks meant for the links there. In
     * memory only: the library's cached definition stays its own.
     */
    private static function allowLinkBoxes(HTMLPurifier_Config $config): void
    {
        $config->getCSSDefinition()->info['display'] = new HTMLPurifier_AttrDef_CSS_ImportantDecorator(new HTMLPurifier_AttrDef_Switch(
            'a',
            new HTMLPurifier_AttrDef_Enum(['inline-block', 'block']),
            new HTMLPurifier_AttrDef_Enum([])
        ), false);
    }

    private static function load(): void
    {
        if (class_exists('HTMLPurifier', false)) {
            return;
        }
        // Inside the archive: vendor/htmlpurifier; run from the source tree: the build's copy.
        foreach ([dirname(__DIR__) . '/vendor/htmlpurifier', dirname(__DIR__, 2) . '/build/vendor/htmlpurifier'] as $dir) {
            if (is_file($dir . '/HTMLPurifier/Bootstrap.php')) {
                if (!defined('HTMLPURIFIER_PREFIX')) {
                    define('HTMLPURIFIER_PREFIX', $dir);
                }
                self::$libraryDir = $dir;
                require_once $dir . '/HTMLPurifier/Bootstrap.php';
                HTMLPurifier_Bootstrap::registerAutoload();
                return;
            }
        }
        throw new RuntimeException('HTML sanitiser is not available.');
    }

    /**
     * The definition cache folder in the data folder (owner-only), or null
     * when it cannot be made or is not ours alone: definitions are read back
     * from it, so one another user could write into is never used.
     */
    private static function cacheDir(): ?string
    {
        if (!defined('PELAGO_DATA_PATH')) {
            return null;
        }
        $dir = PELAGO_DATA_PATH . DIRECTORY_SEPARATOR . 'htmlpurifier';
        if (!is_dir($dir)) {
            $umask = umask(0077);
            @mkdir($dir, 0700, true);
            umask($umask);
        }
        return pelago_private_dir($dir) && is_writable($dir) ? $dir : null;
    }
}
